// The response path end to end inside the filter: responses fed through the test host
// in the chunkings a real origin produces, scanned by clamdscan against a private
// clamd, and released byte for byte or replaced by the access-denied page.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "filter/buffer/response_buffer.h"
#include "filter/core/raw_data.h"
#include "filter/scan/engine_library.h"
#include "platform/last_error.h"
#include "tests/support/filter_fixture.h"
#include "tests/support/test_clamd.h"
#include "tests/support/test_content.h"

ISAPI_EXPORT DWORD HttpFilterProc(HTTP_FILTER_CONTEXT* pfc, DWORD notificationType,
                                  LPVOID pvNotification);

namespace {

enum class Chunking { Whole, HeadThenBody, HeadPlusTenThenRest, Pieces16K, Pieces1000 };

const char* Name(Chunking chunking) {
  switch (chunking) {
    case Chunking::Whole:
      return "Whole";
    case Chunking::HeadThenBody:
      return "HeadThenBody";
    case Chunking::HeadPlusTenThenRest:
      return "HeadPlusTenThenRest";
    case Chunking::Pieces16K:
      return "Pieces16K";
    case Chunking::Pieces1000:
      return "Pieces1000";
  }
  return "?";
}

std::vector<std::string> Split(const std::string& response, Chunking chunking) {
  const size_t body = response.find("\r\n\r\n") + 4;
  auto pieces = [&](size_t size) {
    std::vector<std::string> chunks;
    for (size_t at = 0; at < response.size(); at += size)
      chunks.push_back(response.substr(at, size));
    return chunks;
  };
  switch (chunking) {
    case Chunking::Whole:
      return {response};
    case Chunking::HeadThenBody:
      return {response.substr(0, body), response.substr(body)};
    case Chunking::HeadPlusTenThenRest:
      if (response.size() <= body + 10) return {response};
      return {response.substr(0, body + 10), response.substr(body + 10)};
    case Chunking::Pieces16K:
      return pieces(16384);
    case Chunking::Pieces1000:
      return pieces(1000);
  }
  return {};
}

const char kTemplate[] =
    "<html><body>\r\nDenied: $(Url)\r\nVirus: $(InfectionName)\r\nBy $(HostName) "
    "[$(HostIp)]\r\n</body></html>\r\n";

// What one request ended in.
struct Outcome {
  std::string delivered;    // everything the client received
  std::string written;      // the part written with WriteClient
  DWORD rawDataStatus = 0;  // result of the last raw-data notification
  DWORD endStatus = 0;      // result of the end-of-request notification
  int scans = 0;            // scans run
};

class PipelineTest : public FilterTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(clamd_.Ready()) << clamd_.Error();
    WriteDefaultConfiguration();
    SetString("ClamAVDirectory", clamd_.ScannerDirectory());
    SetDword("MaxSizeForScanning", maxSize_);
    WriteWholeFile(Dir().File("template.html"), kTemplate);
    Configure();
    ASSERT_TRUE(Start());
    reservedBefore_ = lReservedBlocks.load();
  }

  // Configuration beyond the common one, before the start.
  virtual void Configure() {}

  // Sends one response through the host as the given chunks, and ends the request.
  Outcome Request(const std::vector<std::string>& chunks,
                  const std::string& url = "http://Origin.test/Download") {
    const int scansBefore = output_.Count("DoVirusScan: use filename: ");
    host_.BeginRequest("GET", url);
    Outcome outcome;
    host_.PreprocHeaders();
    outcome.rawDataStatus = SF_STATUS_REQ_NEXT_NOTIFICATION;
    for (const std::string& chunk : chunks) {
      outcome.rawDataStatus = host_.SendRawData(chunk);
      if (outcome.rawDataStatus != SF_STATUS_REQ_NEXT_NOTIFICATION) break;
    }
    outcome.endStatus = host_.EndOfRequest();
    outcome.delivered = host_.Delivered();
    outcome.written = host_.Written();
    outcome.scans = output_.Count("DoVirusScan: use filename: ") - scansBefore;
    return outcome;
  }

  // Nothing of a request may stay behind: no record, no reservation, no scan file.
  void ExpectNothingLeft(const std::string& what) {
    EXPECT_EQ(host_.Context()->pFilterContext, nullptr) << what;
    EXPECT_EQ(lReservedBlocks.load(), reservedBefore_) << what;
    EXPECT_EQ(lUnreleasedBlocks.load(), 0) << what;
    EXPECT_EQ(ScanFolderEntries(), std::vector<std::string>{}) << what;
  }

  std::vector<std::string> ScanFolderEntries() const {
    std::vector<std::string> names;
    DIR* folder = opendir(Dir().File("scan").c_str());
    if (folder == nullptr) return {"<no scan folder>"};
    while (dirent* entry = readdir(folder)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(folder);
    return names;
  }

  // The access-denied response: status line, header block, filled template.
  static void ExpectAccessDenied(const Outcome& outcome, const std::string& url,
                                 const std::string& what) {
    const std::string& page = outcome.delivered;
    const std::string start =
        "HTTP/1.0 403 Forbidden\r\nConnection: close\r\nProxy-Connection: close\r\n"
        "Content-Length: ";
    ASSERT_EQ(page.rfind(start, 0), 0u) << what << "\n" << page.substr(0, 200);
    size_t bodyAt = page.find("\r\n\r\n") + 4;
    EXPECT_EQ(std::stoul(page.substr(start.size())), page.size() - bodyAt) << what;
    const std::string body = page.substr(bodyAt);
    EXPECT_EQ(body.rfind("<html><body>\nDenied: " + url + "\nVirus: Torvane.Test.EICAR", 0), 0u)
        << what << "\n"
        << body;
    EXPECT_NE(body.find("[127.0.0.1]\n</body></html>\n"), std::string::npos) << what;
    EXPECT_EQ(outcome.written, page) << what;
  }

  uint32_t maxSize_ = 100000;
  TestClamd clamd_{Dir().Path()};
  int32_t reservedBefore_ = 0;
};

class ChunkingTest : public PipelineTest, public ::testing::WithParamInterface<Chunking> {};

// A clean ZIP, an infected ZIP (EICAR deflated inside) and an infected "MZ" file, with
// and without a Content-Length.
TEST_P(ChunkingTest, ScannedContentEndsAsItsVerdictSays) {
  struct Case {
    const char* name;
    std::string body;
    bool infected;
  } cases[] = {
      {"clean ZIP", CleanZipOfSize(40000), false},
      {"infected ZIP", DeflatedZip("eicar.com", EicarBytes()), true},
      {"infected MZ", MzFile(EicarBytes() + std::string(3000, '\0')), true},
  };
  int request = 0;
  for (const Case& c : cases) {
    for (bool withLength : {true, false}) {
      const std::string what = std::string(c.name) + (withLength ? "" : ", no Content-Length");
      const std::string url = "http://origin.test/file" + std::to_string(++request);
      const std::string response =
          HttpResponse("200 OK", "Content-Type: application/octet-stream\r\n", c.body, withLength);
      Outcome outcome = Request(Split(response, GetParam()), url);
      EXPECT_EQ(outcome.scans, 1) << what;
      if (c.infected) {
        ExpectAccessDenied(outcome, url, what);
        // With a length the scan runs on the chunk that completes the body.
        EXPECT_EQ(withLength ? outcome.rawDataStatus : outcome.endStatus, SF_STATUS_REQ_FINISHED)
            << what;
      } else {
        EXPECT_EQ(outcome.delivered, response) << what;
        if (withLength) {
          EXPECT_EQ(outcome.written, "") << what << ": released as raw data";
          EXPECT_EQ(outcome.endStatus, SF_STATUS_REQ_NEXT_NOTIFICATION) << what;
        } else {
          EXPECT_EQ(outcome.written, response) << what << ": one WriteClient at the end";
          EXPECT_EQ(outcome.endStatus, SF_STATUS_REQ_FINISHED) << what;
        }
      }
      ExpectNothingLeft(what);
    }
  }
}

// Content that needs no scan goes through untouched and unscanned.
TEST_P(ChunkingTest, UnscannedContentPassesUntouched) {
  struct Case {
    const char* name;
    std::string response;
  } cases[] = {
      {"HTML page", HttpResponse("200 OK", "Content-Type: text/html\r\n", HtmlPage(10000))},
      {"JPEG", HttpResponse("200 OK", "Content-Type: image/jpeg\r\n", JpegBytes(30000))},
      {"gzip-encoded MZ", HttpResponse("200 OK", "Content-Encoding: gzip\r\n",
                                       MzFile(EicarBytes() + std::string(100, 'x')))},
      {"304", "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n"},
      {"404 with an MZ body", HttpResponse("404 Not Found", "", MzFile(EicarBytes()))},
      {"Content-Length over the limit",
       HttpResponse("200 OK", "", MzFile(EicarBytes() + std::string(maxSize_, 'x')))},
  };
  for (const Case& c : cases) {
    Outcome outcome = Request(Split(c.response, GetParam()));
    EXPECT_EQ(outcome.delivered, c.response) << c.name;
    EXPECT_EQ(outcome.written, "") << c.name;
    EXPECT_EQ(outcome.scans, 0) << c.name;
    EXPECT_EQ(outcome.endStatus, SF_STATUS_REQ_NEXT_NOTIFICATION) << c.name;
    ExpectNothingLeft(c.name);
  }
}

// Body bytes that contain a head terminator, or text that looks like a header field,
// still reach the scan file as they are.
TEST_P(ChunkingTest, BodyThatLooksLikeAHeadIsScannedWhole) {
  const std::string eicar = EicarBytes();
  struct Case {
    const char* name;
    std::string body;
    bool withLength;
  } cases[] = {
      {"CRLFCRLF after the virus",
       MzFile(std::string(2000, 'a') + eicar + "\r\n\r\n" + std::string(2000, 'b')), true},
      {"Content-Length text in the body, none in the head",
       MzFile("Content-Length: 5\r\n\r\n" + eicar + std::string(2000, 'c')), false},
  };
  int request = 0;
  for (const Case& c : cases) {
    const std::string url = "http://origin.test/look" + std::to_string(++request);
    Outcome outcome =
        Request(Split(HttpResponse("200 OK", "", c.body, c.withLength), GetParam()), url);
    EXPECT_EQ(outcome.scans, 1) << c.name;
    ExpectAccessDenied(outcome, url, c.name);
    ExpectNothingLeft(c.name);
  }
}

INSTANTIATE_TEST_SUITE_P(Chunkings, ChunkingTest,
                         ::testing::Values(Chunking::Whole, Chunking::HeadThenBody,
                                           Chunking::HeadPlusTenThenRest, Chunking::Pieces16K,
                                           Chunking::Pieces1000),
                         [](const auto& info) { return std::string(Name(info.param)); });

// The size limit counts the status line and header too.
TEST_F(PipelineTest, SizeLimitCountsTheWholeResponse) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: ";
  auto responseOfTotal = [&](size_t total) {
    // Content-Length digits: the body is about total - 60 bytes, 5 digits.
    std::string prefix = head + "00000\r\n\r\n";
    std::string body = MzFile(EicarBytes());
    body += std::string(total - prefix.size() - body.size(), 'p');
    return HttpResponse("200 OK", "", body);
  };
  for (size_t total : {size_t{99999}, size_t{100000}, size_t{100001}}) {
    const std::string response = responseOfTotal(total);
    ASSERT_EQ(response.size(), total);
    const std::string url = "http://origin.test/size" + std::to_string(total);
    Outcome outcome = Request(Split(response, Chunking::Pieces16K), url);
    const std::string what = std::to_string(total) + " bytes";
    if (total <= maxSize_) {
      EXPECT_EQ(outcome.scans, 1) << what;
      ExpectAccessDenied(outcome, url, what);
    } else {
      // Past the limit everything held is released unscanned and the file goes.
      EXPECT_EQ(outcome.scans, 0) << what;
      EXPECT_EQ(outcome.delivered, response) << what;
      EXPECT_TRUE(
          output_.Contains("OnSendRawData: disable all SF_NOTIFY_SEND_RAW_DATA "
                           "notification, because download is greater as configured"));
    }
    ExpectNothingLeft(what);
  }
}

// The record's progress after each chunk: the head decides first, then the first 50 body
// bytes; a scanned body streams into the scan file until it is complete.
TEST_F(PipelineTest, ProgressFollowsTheHeldBytes) {
  using P = ResponseProgress;
  const std::string clean = MzFile(std::string(200, 'c'));
  const std::string scanned = HttpResponse("200 OK", "", clean);
  const size_t body = scanned.find("\r\n\r\n") + 4;
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::vector<P> after;  // the progress after each chunk
  } cases[] = {
      {"scanned and clean",
       {scanned.substr(0, 20), scanned.substr(20, body - 20 + 10), scanned.substr(body + 10, 40),
        scanned.substr(body + 50, 20), scanned.substr(body + 70)},
       {P::Head, P::Magic, P::Streaming, P::Streaming, P::Released}},
      {"head and body at once",
       {scanned.substr(0, body + 50), scanned.substr(body + 50)},
       {P::Streaming, P::Released}},
      {"status not scanned", {"HTTP/1.1 304 Not Modified\r\n", "\r\n"}, {P::Head, P::Released}},
      {"type not scanned",
       {HttpResponse("200 OK", "", JpegBytes(20)), std::string(40, 'j')},
       {P::Magic, P::Released}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host_.BeginRequest("GET", "http://origin.test/progress");
    host_.PreprocHeaders();
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      ASSERT_EQ(host_.SendRawData(c.chunks[i]), SF_STATUS_REQ_NEXT_NOTIFICATION) << i;
      const auto* record = static_cast<const RawData*>(host_.Context()->pFilterContext);
      ASSERT_NE(record, nullptr) << i;
      EXPECT_EQ(record->eProgress, c.after[i]) << i;
    }
    host_.EndOfRequest();
    ExpectNothingLeft(c.what);
  }
}

TEST_F(PipelineTest, ShortBodyIsHeldAndWrittenAtTheEnd) {
  const std::string response = HttpResponse("200 OK", "", "MZ short");
  Outcome outcome = Request(Split(response, Chunking::Whole));
  EXPECT_EQ(outcome.scans, 0);
  EXPECT_EQ(outcome.written, response);
  EXPECT_EQ(outcome.delivered, response);
  EXPECT_EQ(outcome.endStatus, SF_STATUS_REQ_FINISHED);
  ExpectNothingLeft("short body");
}

TEST_F(PipelineTest, PageOfTheTemplateIsEscapedAndSentWhole) {
  // A URL carrying markup is shown as text; a page over 8192 bytes still goes out.
  const std::string url = "http://origin.test/<script>x</script>?a=1&b=\"2\"";
  Outcome outcome =
      Request(Split(HttpResponse("200 OK", "", MzFile(EicarBytes() + std::string(20000, 'z'))),
                    Chunking::Pieces1000),
              url);
  ExpectAccessDenied(outcome,
                     "http://origin.test/&lt;script&gt;x&lt;/script&gt;?a=1&amp;b=&quot;2&quot;",
                     "markup in the URL");
  EXPECT_EQ(outcome.delivered.find("<script>"), std::string::npos);
  ExpectNothingLeft("markup in the URL");
}

TEST_F(PipelineTest, FailedWriteAtTheEndIsAnError) {
  host_.FailWriteClient(true);
  Outcome outcome = Request(Split(HttpResponse("200 OK", "", "MZ short"), Chunking::Whole));
  EXPECT_EQ(outcome.endStatus, SF_STATUS_REQ_ERROR);
  EXPECT_EQ(outcome.delivered, "");
  EXPECT_TRUE(output_.Contains("OnEndOfRequest: Warning WriteClient to 127.0.0.1 returns false."));
  ExpectNothingLeft("failed write");
}

TEST_F(PipelineTest, UnreadableUrlLeavesTheResponseUnfiltered) {
  host_.BeginRequest("GET", "http://origin.test/x");
  host_.FailServerVariable("HTTP_PROXY_URI", ERROR_INVALID_INDEX);
  const std::string response = HttpResponse("200 OK", "", MzFile(EicarBytes()));
  for (const std::string& chunk : Split(response, Chunking::HeadThenBody)) host_.SendRawData(chunk);
  host_.EndOfRequest();
  EXPECT_TRUE(host_.IsDisabled(SF_NOTIFY_SEND_RAW_DATA));
  EXPECT_TRUE(host_.IsDisabled(SF_NOTIFY_END_OF_REQUEST));
  EXPECT_EQ(host_.Delivered(), response);
  ExpectNothingLeft("unreadable URL");
}

TEST_F(PipelineTest, ScanFileThatCannotBeNamedPassesUnscanned) {
  // A scan folder that does not exist: no name, the response passes.
  Stop();
  SetString("ClamAVScanDirectory", Dir().File("missing-folder/"));
  ASSERT_TRUE(Start());
  const std::string response = HttpResponse("200 OK", "", MzFile(EicarBytes()));
  Outcome outcome = Request(Split(response, Chunking::Whole));
  EXPECT_EQ(outcome.delivered, response);
  EXPECT_EQ(outcome.scans, 0);
  EXPECT_TRUE(output_.Contains("because szTempFilename returns a invalid filename"));
  ExpectNothingLeft("no scan file name");
}

}  // namespace

namespace {

TEST_F(PipelineTest, ChunkAfterTheReleaseFlowsOnUntouched) {
  host_.BeginRequest("GET", "http://origin.test/page");
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n" + HtmlPage(200);
  ASSERT_EQ(host_.SendRawData(head), SF_STATUS_REQ_NEXT_NOTIFICATION);
  ASSERT_TRUE(host_.IsDisabled(SF_NOTIFY_SEND_RAW_DATA));
  // A server that delivers one more chunk all the same.
  char more[] = "more";
  HTTP_FILTER_RAW_DATA raw{more, 4, 4, 0};
  EXPECT_EQ(HttpFilterProc(host_.Context(), SF_NOTIFY_SEND_RAW_DATA, &raw),
            SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_EQ(raw.pvInData, more);
  EXPECT_EQ(raw.cbInData, 4u);
  host_.EndOfRequest();
  EXPECT_EQ(host_.Delivered(), head);
  ExpectNothingLeft("chunk after the release");
}

TEST_F(PipelineTest, SessionDebugFollowsClientsWhoseAddressHoldsTheText) {
  Stop();
  SetString("Debug", "off");
  SetString("SessionDebugForIP", "127.0.0.1");
  ASSERT_TRUE(Start());
  const std::string response = HttpResponse("200 OK", "", HtmlPage(100));
  for (const char* address : {"127.0.0.1", "127.0.0.10", "10.0.0.2"}) {
    host_.SetServerVariable("REMOTE_ADDR", address);
    const int before = output_.Count("OnSendRawData: Session Debug: enabled");
    Request(Split(response, Chunking::Whole));
    const bool followed = std::string(address) != "10.0.0.2";
    EXPECT_EQ(output_.Count("OnSendRawData: Session Debug: enabled") - before, followed ? 1 : 0)
        << address;
  }
  EXPECT_FALSE(output_.Contains("OnSendRawData: Session Debug: off"));
  ExpectNothingLeft("session debug");
}

}  // namespace

namespace {

// Requests on many connections at once: scans run side by side, and every buffer is
// released whatever the verdict.
TEST_F(PipelineTest, ConcurrentRequestsEachGetTheirOwnVerdict) {
  const std::string clean = HttpResponse("200 OK", "", CleanZipOfSize(30000));
  const std::string infected = HttpResponse("200 OK", "", DeflatedZip("e.com", EicarBytes()));
  constexpr int kConnections = 8, kRequests = 4;
  std::vector<std::string> failures(kConnections);
  std::vector<std::thread> connections;
  for (int c = 0; c < kConnections; ++c) {
    connections.emplace_back([&, c] {
      FakeHost host;
      for (int r = 0; r < kRequests; ++r) {
        const bool bad = (c + r) % 2 == 1;
        const std::string url =
            "http://origin.test/c" + std::to_string(c) + "r" + std::to_string(r);
        host.BeginRequest("GET", url);
        host.PreprocHeaders();
        host.SendResponse(bad ? infected : clean, 4096);
        host.EndOfRequest();
        const std::string& got = host.Delivered();
        const bool ok = bad ? got.rfind("HTTP/1.0 403 Forbidden\r\n", 0) == 0 &&
                                  got.find(url) != std::string::npos
                            : got == clean;
        if (!ok || host.Context()->pFilterContext != nullptr) failures[c] += url + " ";
      }
    });
  }
  for (auto& connection : connections) connection.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  EXPECT_EQ(output_.Count("DoVirusScan: use filename: "), kConnections * kRequests);
  ExpectNothingLeft("concurrent requests");
}

}  // namespace

namespace {

// The same path with the in-process engine: its verdicts end the requests alike.
class LibraryModeTest : public PipelineTest {
 protected:
  void Configure() override {
    SetString("UseClamAVLibrary", "on");
    SetString("ClamAVDBDirectory", clamd_.DatabaseDirectory());
  }
};

TEST_F(LibraryModeTest, EngineVerdictsEndTheRequests) {
  for (int waited = 0; pEngine.load() == nullptr && waited < 300; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(pEngine.load(), nullptr) << "the working thread built no engine";
  const std::string clean = HttpResponse("200 OK", "", CleanZipOfSize(40000));
  Outcome outcome = Request(Split(clean, Chunking::HeadPlusTenThenRest));
  EXPECT_EQ(outcome.delivered, clean);
  const std::string url = "http://origin.test/engine";
  outcome = Request(Split(HttpResponse("200 OK", "", DeflatedZip("eicar.com", EicarBytes())),
                          Chunking::Pieces1000),
                    url);
  ExpectAccessDenied(outcome, url, "library mode");
  EXPECT_EQ(output_.Count("DoVirusScan: use filename: "), 2);
  ExpectNothingLeft("library mode");
}

}  // namespace
