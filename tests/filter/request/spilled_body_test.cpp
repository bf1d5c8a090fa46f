// Bodies larger than the memory part: held in the scan folder beyond their first MiB as
// they arrive, scanned whole, released from memory and the file, and nothing of them
// left in the scan folder, whatever ends the request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "filter/core/raw_data.h"
#include "tests/filter/request/pipeline_fixture.h"
#include "tests/support/test_content.h"

namespace {

constexpr size_t kBodySize = 3000000;
constexpr char kSpilled[] = "the body outgrew the 1048576 bytes held in memory";

// The most bytes the buffer held in one request so far, by its release lines.
uint32_t MostBytesInMemory(const DebugOutputCapture& output) {
  constexpr char kUsed[] = "ReleaseVirtualMemory: Statistik used bytes: ";
  uint32_t most = 0;
  for (const std::string& message : output.Messages()) {
    if (message.rfind(kUsed, 0) != 0) continue;
    const uint32_t used =
        static_cast<uint32_t>(std::strtoul(message.c_str() + sizeof kUsed - 1, nullptr, 10));
    if (used > most) most = used;
  }
  return most;
}

std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename());
  }
  return names;
}

class SpilledBodyTest : public PipelineTest, public ::testing::WithParamInterface<Chunking> {
 protected:
  SpilledBodyTest() { maxSize_ = 8000000; }
};

// Clean and infected, with and without a Content-Length, as they are and gzip-coded (the
// body beyond memory then has a file of its own beside the decoded scan file), and a
// gzip stream with an infected file behind it beyond the memory part: found when the
// body as it came is scanned. The buffer never holds more than the head and 1 MiB.
TEST_P(SpilledBodyTest, BodyBeyondMemoryIsScannedAndReleasedWhole) {
  struct Case {
    const char* name;
    std::string coding;
    std::string body;
    bool infected;
    bool withLength;
  };
  const std::string behindTheStream =
      GzipBytes(LargeZip(kBodySize, 7)) + MzFile(EicarBytes() + std::string(1000, 'b'));
  const Case cases[] = {
      {"clean", "", LargeZip(kBodySize, 1), false, true},
      {"clean, no Content-Length", "", LargeZip(kBodySize, 2), false, false},
      {"infected", "", LargeZip(kBodySize, 3, EicarBytes()), true, true},
      {"infected, no Content-Length", "", LargeZip(kBodySize, 4, EicarBytes()), true, false},
      {"gzip, clean", "gzip", GzipBytes(LargeZip(kBodySize, 5)), false, true},
      {"gzip, infected, no Content-Length", "gzip", GzipBytes(LargeZip(kBodySize, 6, EicarBytes())),
       true, false},
      {"infected file behind a gzip stream", "gzip", behindTheStream, true, true},
  };
  int request = 0;
  for (const Case& c : cases) {
    const std::string url = "http://origin.test/spilled/" + std::to_string(++request);
    const std::string fields =
        c.coding.empty() ? std::string() : "Content-Encoding: " + c.coding + "\r\n";
    const std::string response = HttpResponse("200 OK", fields, c.body, c.withLength);
    const int spilled = output_.Count(kSpilled);
    Outcome outcome = Request(Split(response, GetParam()), url);
    EXPECT_GE(outcome.scans, 1) << c.name;
    EXPECT_EQ(output_.Count(kSpilled), spilled + 1) << c.name;
    if (c.infected) {
      ExpectAccessDenied(outcome, url, c.name);
    } else {
      EXPECT_TRUE(outcome.delivered == response)
          << c.name << ": " << outcome.delivered.size() << " bytes of " << response.size();
    }
    ExpectNothingLeft(c.name);
  }
  EXPECT_GE(MostBytesInMemory(output_), kBodyBytesInMemory);
  EXPECT_LE(MostBytesInMemory(output_), kBodyBytesInMemory + 200);
}

// The one part a client asked for is cut from the whole scanned body, in memory or
// beyond it.
TEST_P(SpilledBodyTest, RangeIsCutFromTheSpilledBody) {
  const std::string zip = LargeZip(kBodySize, 8);
  const std::string whole = HttpResponse("200 OK", "", zip);
  for (const auto& [first, last] : {std::pair<size_t, size_t>{10, 19},
                                    {1048570, 1048600},
                                    {2000000, 2000099},
                                    {0, kBodySize / 2}}) {
    const std::string range = "bytes=" + std::to_string(first) + "-" + std::to_string(last);
    host_.SetRequestField("Range", range);
    Outcome outcome = Request(Split(whole, GetParam()), "http://origin.test/spilled/range");
    const std::string part = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                             std::to_string(first) + "-" + std::to_string(last) + "/" +
                             std::to_string(zip.size()) +
                             "\r\nContent-Length: " + std::to_string(last - first + 1) +
                             "\r\n\r\n" + zip.substr(first, last - first + 1);
    EXPECT_TRUE(outcome.delivered == part) << range << "\n" << outcome.delivered.substr(0, 200);
    ExpectNothingLeft(range);
  }
}

INSTANTIATE_TEST_SUITE_P(Chunkings, SpilledBodyTest,
                         ::testing::Values(Chunking::Whole, Chunking::HeadPlusTenThenRest,
                                           Chunking::Pieces16K),
                         [](const auto& info) { return std::string(Name(info.param)); });

// A request that ends before its body is complete leaves nothing in the scan folder: the
// client gone (the held part cannot be written), or the origin gone or silent (the held
// part is scanned and delivered as it is).
TEST_F(PipelineTest, RequestEndedMidSpillLeavesNothing) {
  Stop();
  SetDword("MaxSizeForScanning", 8000000);
  ASSERT_TRUE(Start());
  const std::string response = HttpResponse("200 OK", "", LargeZip(kBodySize, 9));
  std::vector<std::string> chunks = Split(response, Chunking::Pieces16K);
  chunks.resize(chunks.size() * 2 / 3);
  std::string sent;
  for (const std::string& chunk : chunks) sent += chunk;
  for (bool clientGone : {true, false}) {
    const std::string what = clientGone ? "client gone" : "origin gone";
    host_.BeginRequest("GET", "http://origin.test/spilled/cut");
    host_.PreprocHeaders();
    for (const std::string& chunk : chunks) {
      ASSERT_EQ(host_.SendRawData(chunk), SF_STATUS_REQ_NEXT_NOTIFICATION) << what;
    }
    EXPECT_TRUE(output_.Contains(kSpilled)) << what;
    EXPECT_EQ(FilesIn(Dir().File("scan")).size(), 1u) << what;
    host_.FailWriteClient(clientGone);
    EXPECT_EQ(host_.EndOfRequest(), clientGone ? SF_STATUS_REQ_ERROR : SF_STATUS_REQ_FINISHED)
        << what;
    if (!clientGone) {
      EXPECT_TRUE(host_.Delivered() == sent) << what;
    }
    host_.FailWriteClient(false);
    ExpectNothingLeft(what);
  }
}

class SpillFailureTest : public ScanFailureTest {};

// The scan folder fills up during the spill: with a Content-Length it is seen to lack
// room before the body goes there (ScanFolderFull), without one a write fails
// (ScanFileWrite). Delivered whole from memory, the folder and the chunk, or refused.
TEST_P(SpillFailureTest, ScanFolderFullDuringTheSpill) {
  const std::string folder = Dir().File("small/");
  SmallFileSystem small(folder, "2m");
  if (!small.Mounted()) GTEST_SKIP() << "no tmpfs can be mounted here: " << small.Error();
  Stop();
  SetString("ClamAVScanDirectory", folder);
  SetDword("MaxSizeForScanning", 8000000);
  ASSERT_TRUE(Start());
  for (bool withLength : {true, false}) {
    const std::string url =
        withLength ? "http://origin.test/full/length" : "http://origin.test/full";
    const std::string response = HttpResponse(
        "200 OK", "", LargeZip(kBodySize, withLength ? 10 : 11, EicarBytes()), withLength);
    Outcome outcome = Request(Split(response, Chunking::Pieces16K), url);
    ExpectUnscannedEnd(outcome, url, response, withLength ? "ScanFolderFull" : "ScanFileWrite",
                       url);
    EXPECT_EQ(outcome.scans, 0) << url;
    EXPECT_EQ(FilesIn(folder), std::vector<std::string>{}) << url;
  }
  EXPECT_TRUE(output_.Contains("error the scan folder " + folder + " has "));
  EXPECT_TRUE(output_.Contains("No space left on device"));
  ExpectCountedAndNeverCached();
}

INSTANTIATE_TEST_SUITE_P(OnScanFailure, SpillFailureTest, ::testing::Values("deliver", "refuse"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
