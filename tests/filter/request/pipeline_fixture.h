// The response path end to end inside the filter: responses fed through the test host
// in the chunkings a real origin produces, scanned by clamdscan against a private clamd.
// The fixture's checks: the access-denied page, and nothing of a request left behind.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "filter/cache/virus_cache.h"
#include "filter/core/response_buffer.h"
#include "tests/support/filter_fixture.h"
#include "tests/support/test_clamd.h"
#include "tests/support/test_content.h"

enum class Chunking { Whole, HeadThenBody, HeadPlusTenThenRest, Pieces16K, Pieces1000 };

// The chunking's name, for test names.
const char* Name(Chunking chunking);
// The response cut into chunks as the chunking says.
std::vector<std::string> Split(const std::string& response, Chunking chunking);

inline constexpr char kTemplate[] =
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
                                 const std::string& what,
                                 const std::string& infection = "Torvane.Test.EICAR") {
    const std::string& page = outcome.delivered;
    const std::string start =
        "HTTP/1.0 403 Forbidden\r\nConnection: close\r\nProxy-Connection: close\r\n"
        "Content-Length: ";
    ASSERT_EQ(page.rfind(start, 0), 0u) << what << "\n" << page.substr(0, 200);
    size_t bodyAt = page.find("\r\n\r\n") + 4;
    EXPECT_EQ(std::stoul(page.substr(start.size())), page.size() - bodyAt) << what;
    const std::string body = page.substr(bodyAt);
    EXPECT_EQ(body.rfind("<html><body>\nDenied: " + url + "\nVirus: " + infection, 0), 0u)
        << what << "\n"
        << body;
    EXPECT_NE(body.find("[127.0.0.1]\n</body></html>\n"), std::string::npos) << what;
    EXPECT_EQ(outcome.written, page) << what;
  }

  // Either scanned once and refused, or not scanned and delivered as the origin sent it;
  // nothing left behind either way.
  void ExpectRefusedOrPassedUnscanned(const Outcome& outcome, bool refused, const std::string& url,
                                      const std::string& response, const std::string& what) {
    if (refused) {
      EXPECT_EQ(outcome.scans, 1) << what;
      ExpectAccessDenied(outcome, url, what);
    } else {
      EXPECT_EQ(outcome.scans, 0) << what;
      EXPECT_EQ(outcome.delivered, response) << what;
    }
    ExpectNothingLeft(what);
  }

  uint32_t maxSize_ = 100000;
  TestClamd clamd_{Dir().Path()};
  int32_t reservedBefore_ = 0;
};

// Responses that cannot be scanned end as OnScanFailure (the parameter) says.
class ScanFailureTest : public PipelineTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void Configure() override { SetString("OnScanFailure", GetParam()); }
  bool Refusing() const { return std::string(GetParam()) == "refuse"; }

  // Restarts the filter with value set to text.
  void Restart(const std::string& name, const std::string& text) {
    Stop();
    SetString(name, text);
    ASSERT_TRUE(Start());
  }

  // The request ended as OnScanFailure says for a response that could not be scanned
  // for reason: refused with the page naming it, or delivered as sent and counted.
  void ExpectUnscannedEnd(const Outcome& outcome, const std::string& url,
                          const std::string& response, const std::string& reason,
                          const std::string& what) {
    const std::string name = "Torvane.NotScanned." + reason;
    if (Refusing()) {
      ExpectAccessDenied(outcome, url, what, name);
    } else {
      EXPECT_EQ(outcome.delivered, response) << what;
      counted_.push_back(name + "; " + url);
    }
    urls_.push_back(url);
    EXPECT_TRUE(output_.Contains("scan failed (" + reason + "), the response is " +
                                 (Refusing() ? "refused: " : "delivered unscanned: ") + url))
        << what;
    ExpectNothingLeft(what);
  }

  // Both ways a scan ends (on the chunk that completes the body, at the end of the
  // request) end as OnScanFailure says.
  void ExpectEachRequestEndsUnscanned(const std::string& reason, const std::string& what) {
    const std::string body = MzFile(EicarBytes() + std::string(3000, 'f'));
    for (bool withLength : {true, false}) {
      std::string url = "http://origin.test/" + reason + (withLength ? "/length" : "/none");
      for (char& c : url) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const std::string response = HttpResponse("200 OK", "", body, withLength);
      Outcome outcome = Request(Split(response, Chunking::Pieces1000), url);
      ExpectUnscannedEnd(outcome, url, response, reason,
                         what + (withLength ? "" : ", no Content-Length"));
    }
  }

  // The statistics hold every unscanned delivery, and the cache none of the URLs. The
  // working thread takes the records on its next tick.
  void ExpectCountedAndNeverCached() {
    const std::string statistics = MonthlyStatisticsFile(Dir().File("stat/"));
    for (int waited = 0; waited < 100; ++waited) {
      std::string text = FileExists(statistics) ? ReadWholeFile(statistics) : "";
      size_t found = 0;
      for (const std::string& line : counted_) found += text.find(line) != std::string::npos;
      if (found == counted_.size()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string text = FileExists(statistics) ? ReadWholeFile(statistics) : "";
    for (const std::string& line : counted_) EXPECT_NE(text.find(line), std::string::npos) << line;
    if (Refusing()) {
      EXPECT_EQ(text.find("Torvane.NotScanned."), std::string::npos) << text;
    }
    CachedVirus cached;
    for (const std::string& url : urls_) EXPECT_FALSE(LookupVirusCache(url, &cached)) << url;
  }

  std::vector<std::string> urls_;
  std::vector<std::string> counted_;
};
