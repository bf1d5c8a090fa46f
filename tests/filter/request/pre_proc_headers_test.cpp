// The request-header stage driven through the test host with the filter started:
// tunnels, URI exceptions, cached infected URLs and the maintenance URLs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "filter/cache/virus_cache.h"
#include "filter/core/settings.h"
#include "filter/request/stages.h"
#include "platform/last_error.h"
#include "tests/support/filter_fixture.h"

namespace {

constexpr const char kInfected[] = "http://infected.test/Files/EICAR.zip";
constexpr const char kInfectedKey[] = "http://infected.test/files/eicar.zip";

class PreProcHeadersTest : public FilterTest {
 protected:
  // Starts the filter with the given exception file and one cached infected URL.
  void StartWith(const std::string& exceptions) {
    WriteDefaultConfiguration();
    WriteWholeFile(Dir().File("exceptions.txt"), exceptions);
    WriteWholeFile(Dir().File("template.html"), "<html>denied $(Url)</html>");
    WriteWholeFile(Dir().File("viruscache.txt"), std::string("1\n1\n") + kInfectedKey +
                                                     "\nTest.Virus\n1\n" +
                                                     std::to_string(std::time(nullptr)) + "\n");
    ASSERT_TRUE(Start());
    ASSERT_EQ(VirusCacheEntryCount(), 1);
  }

  DWORD Request(const std::string& method, const std::string& url) {
    host_.BeginRequest(method, url);
    return host_.PreprocHeaders();
  }

  // The statistics lines written so far (this month's file).
  std::string Statistics() const {
    return ReadWholeFile(MonthlyStatisticsFile(Dir().File("stat/")));
  }

  // Waits for the working thread's tick to write n statistics lines.
  bool WaitForStatisticsLines(size_t n) {
    for (int i = 0; i < 60; i++) {
      const std::string text = Statistics();
      if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  int Requested(const std::string& key) {
    std::lock_guard lock(VirusCacheLock);
    auto it = MyVirusCache.find(key);
    return it == MyVirusCache.end() ? 0 : it->second->iRequested;
  }
};

TEST_F(PreProcHeadersTest, TunnelsSwitchEverythingOff) {
  StartWith("");
  for (const char* method : {"CONNECT", "connect", "CoNnEcT", "XCONNECTED"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(Request(method, "infected.test:443"), SF_STATUS_REQ_NEXT_NOTIFICATION);
    EXPECT_EQ(host_.DisabledMask(), FILTER_DISABLE_ALL);
    EXPECT_TRUE(host_.Written().empty());
  }
  EXPECT_EQ(Request("GET", "http://plain.test/"), SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_EQ(host_.DisabledMask(), 0u);
}

TEST_F(PreProcHeadersTest, UnreadableMethodOrUrlSwitchesEverythingOff) {
  StartWith("");
  for (const char* variable : {"REQUEST_METHOD", "HTTP_PROXY_URI"}) {
    SCOPED_TRACE(variable);
    host_.BeginRequest("GET", kInfected);
    host_.FailServerVariable(variable, ERROR_INVALID_PARAMETER);
    EXPECT_EQ(host_.PreprocHeaders(), SF_STATUS_REQ_NEXT_NOTIFICATION);
    EXPECT_EQ(host_.DisabledMask(), FILTER_DISABLE_ALL);
    EXPECT_TRUE(output_.Contains(
        std::string("OnPreProcHeaders: Error retrieving Server Variable ") + variable));
    host_.SetServerVariable("REQUEST_METHOD", "GET");
  }
}

TEST_F(PreProcHeadersTest, ExceptionPatternsMatchAnywhereInAnyCase) {
  StartWith("WINDOWSUPDATE\ntrailing \nabcd\nlast.example.org");
  struct Case {
    const char* url;
    bool excepted;
  };
  const Case cases[] = {
      {"http://download.windowsupdate.com/file.cab", true},
      {"http://plain.test/?q=WindowsUpdate", true},
      {"http://plain.test/trailing", false},  // the pattern ends in a space
      {"http://plain.test/trailing%20x", false},
      {"http://plain.test/a?trailing x", true},
      {"http://abcd.test/", false},       // too short to be a pattern
      {"http://last.example.or/", true},  // the last line lost its g
      {"http://plain.test/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(Request("GET", c.url), SF_STATUS_REQ_NEXT_NOTIFICATION);
    EXPECT_EQ(host_.DisabledMask(), c.excepted ? FILTER_DISABLE_ALL : 0u);
  }
}

TEST_F(PreProcHeadersTest, CachedUrlIsRefusedWithOneDetectionRecord) {
  StartWith("");
  EXPECT_EQ(Request("GET", kInfected), SF_STATUS_REQ_FINISHED);
  EXPECT_EQ(host_.DisabledMask(), FILTER_DISABLE_DATA);
  const std::string written = host_.Written();
  EXPECT_EQ(written.rfind("HTTP/1.0 403", 0), 0u) << written;
  EXPECT_NE(written.find("\r\nConnection: close\r\nProxy-Connection: close\r\nContent-Length: "),
            std::string::npos)
      << written;
  EXPECT_TRUE(
      output_.Contains("OnPreProcHeaders: Virus detected, by using internal cache. "
                       "127.0.0.1 anonymous Test.Virus -> " +
                       std::string(kInfectedKey)));

  ASSERT_TRUE(WaitForStatisticsLines(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // one more tick
  EXPECT_EQ(Requested(kInfectedKey), 2);
  const std::string statistics = Statistics();
  EXPECT_EQ(std::count(statistics.begin(), statistics.end(), '\n'), 1);
  EXPECT_NE(
      statistics.find("; Test.Virus; " + std::string(kInfectedKey) + "; 127.0.0.1; anonymous\n"),
      std::string::npos)
      << statistics;
}

TEST_F(PreProcHeadersTest, CachedUrlIsRefusedWhenTheClientCannotBeRead) {
  StartWith("");
  host_.BeginRequest("GET", kInfected);
  host_.FailServerVariable("REMOTE_USER", ERROR_INVALID_INDEX);
  EXPECT_EQ(host_.PreprocHeaders(), SF_STATUS_REQ_FINISHED);
  EXPECT_EQ(host_.Written().rfind("HTTP/1.0 403", 0), 0u);
  ASSERT_TRUE(WaitForStatisticsLines(1));
  EXPECT_NE(Statistics().find("; unknown; unknown\n"), std::string::npos) << Statistics();
}

TEST_F(PreProcHeadersTest, ExceptedUrlIsLetThroughEvenWhenCached) {
  StartWith("infected.test\n");
  EXPECT_EQ(Request("GET", kInfected), SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_EQ(host_.DisabledMask(), FILTER_DISABLE_ALL);
  EXPECT_TRUE(host_.Written().empty());
}

TEST_F(PreProcHeadersTest, MaintenanceUrlsAnswerWithTheirPages) {
  StartWith("old.example\n");
  EXPECT_EQ(Request("GET", "http://proxy.test/Torvane.create.new.logfile"), SF_STATUS_REQ_FINISHED);
  EXPECT_EQ(host_.DisabledMask(), FILTER_DISABLE_ALL);
  EXPECT_EQ(host_.Written().rfind("HTTP/1.0 200", 0), 0u);
  EXPECT_TRUE(output_.Contains("OnPreProcHeaders: Torvane.create.new.logfile"));

  // The reload reads the edited exception file and the registry again.
  WriteWholeFile(Dir().File("exceptions.txt"), "new.example\n");
  SetDword("MaxCacheAge", 7200);
  EXPECT_EQ(Request("GET", "http://proxy.test/TORVANE.reload.config?x"), SF_STATUS_REQ_FINISHED);
  EXPECT_EQ(host_.DisabledMask(), FILTER_DISABLE_ALL);
  EXPECT_EQ(host_.Written().rfind("HTTP/1.0 200", 0), 0u);
  EXPECT_EQ(CurrentSettings()->MaxCacheAge, 7200u);
  EXPECT_EQ(Request("GET", "http://old.example/"), SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_EQ(host_.DisabledMask(), 0u);
  EXPECT_EQ(Request("GET", "http://new.example/"), SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_EQ(host_.DisabledMask(), FILTER_DISABLE_ALL);

  // A URL that begins with the keyword is an ordinary request.
  EXPECT_EQ(Request("GET", "torvane.reload.config"), SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_EQ(host_.DisabledMask(), 0u);
  EXPECT_TRUE(host_.Written().empty());
}

}  // namespace
