// The request-header stage driven through the test host with the filter started:
// tunnels, URI exceptions, cached infected URLs and the maintenance URLs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include "filter/cache/virus_cache.h"
#include "filter/core/settings.h"
#include "filter/entry/lifecycle.h"
#include "filter/request/reload_configuration.h"
#include "filter/request/stages.h"
#include "filter/worker/working_queue.h"
#include "filter/worker/working_thread.h"
#include "platform/last_error.h"
#include "tests/support/filter_fixture.h"

namespace {

constexpr const char kInfected[] = "http://infected.test/Files/EICAR.zip";
constexpr const char kInfectedKey[] = "http://infected.test/files/eicar.zip";

class PreProcHeadersTest : public FilterTest {
 protected:
  // Starts the filter with the given exception file and one cached infected URL.
  void StartWith(const std::string& exceptions, bool debug = true) {
    WriteDefaultConfiguration();
    if (!debug) SetString("Debug", "off");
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

TEST_F(PreProcHeadersTest, OnlyTheMethodConnectSwitchesEverythingOff) {
  StartWith("");
  for (const char* method : {"CONNECT", "connect", "CoNnEcT"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(Request(method, "infected.test:443"), SF_STATUS_REQ_NEXT_NOTIFICATION);
    EXPECT_EQ(host_.DisabledMask(), FILTER_DISABLE_ALL);
    EXPECT_TRUE(host_.Written().empty());
  }
  // Methods that merely contain the word are forwarded as requests, and watched.
  for (const char* method : {"XCONNECT", "RECONNECT", "CONNECTX", "GET"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(Request(method, "http://plain.test/"), SF_STATUS_REQ_NEXT_NOTIFICATION);
    EXPECT_EQ(host_.DisabledMask(), 0u);
  }
  // A method longer than the first try of the reader is read whole.
  const std::string longMethod = std::string(100, 'X') + "CONNECT";
  EXPECT_EQ(Request(longMethod, "http://plain.test/"), SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_EQ(host_.DisabledMask(), 0u);
  EXPECT_TRUE(output_.Contains("OnPreProcHeaders: REQUEST_METHOD: " + longMethod));
}

// A request that cannot be watched is refused rather than let through unwatched.
TEST_F(PreProcHeadersTest, UnreadableMethodOrUrlIsRefused) {
  StartWith("");
  struct Case {
    const char* variable;
    const char* name;
  } cases[] = {{"REQUEST_METHOD", "MethodUnreadable"}, {"HTTP_PROXY_URI", "UrlUnreadable"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    host_.BeginRequest("GET", kInfected);
    host_.FailServerVariable(c.variable, ERROR_INVALID_PARAMETER);
    EXPECT_EQ(host_.PreprocHeaders(), SF_STATUS_REQ_FINISHED);
    EXPECT_EQ(host_.Written().rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u) << host_.Written();
    EXPECT_NE(host_.Written().find("<html>denied unknown</html>"), std::string::npos);
    EXPECT_TRUE(host_.IsDisabled(SF_NOTIFY_SEND_RAW_DATA));
    EXPECT_TRUE(output_.Contains(
        std::string("OnPreProcHeaders: Error retrieving Server Variable ") + c.variable));
    EXPECT_TRUE(output_.Contains(std::string("OnPreProcHeaders: the request is refused, its ") +
                                 (c.name[0] == 'M' ? "Method" : "Url") + " cannot be read"));
    host_.SetServerVariable("REQUEST_METHOD", "GET");
  }
}

// URLs longer than the first try of the reader are read whole: the cache knows them by
// their whole text, and they are watched like any other.
TEST_F(PreProcHeadersTest, LongUrlsAreReadWhole) {
  StartWith("");
  for (size_t length : {size_t{8191}, size_t{8192}, size_t{8500}, size_t{40000}}) {
    SCOPED_TRACE(length);
    const std::string prefix = "http://long.test/" + std::to_string(length) + "?";
    const std::string url = prefix + std::string(length - prefix.size(), 'Q');
    std::string key = url;
    std::transform(key.begin(), key.end(), key.begin(), ::tolower);
    EXPECT_EQ(Request("GET", url), SF_STATUS_REQ_NEXT_NOTIFICATION);
    EXPECT_EQ(host_.DisabledMask(), 0u);  // watched

    DetectionRecord record;
    record.szURI = key;
    record.szVirusName = "Long.Virus";
    MergeIntoVirusCache(record);
    EXPECT_EQ(Request("GET", url), SF_STATUS_REQ_FINISHED);
    EXPECT_EQ(host_.Written().rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u);
    // A URL that differs only after the first 8191 bytes is another URL.
    EXPECT_EQ(Request("GET", url + "x"), SF_STATUS_REQ_NEXT_NOTIFICATION);
  }
}

// Patterns match the URL without query and fragment, in any letter case; a pattern that
// holds a "?" matches the query too.
TEST_F(PreProcHeadersTest, ExceptionPatternsMatchHostAndPathInAnyCase) {
  StartWith(
      "WINDOWSUPDATE\ntrailing \nabcd\n/unscanned/\n?token=free\nHTTP://Updates.Example.com/\n"
      "last.example.org");
  struct Case {
    const char* url;
    bool excepted;
  };
  const Case cases[] = {
      {"http://download.windowsupdate.com/file.cab", true},
      {"http://plain.test/WindowsUpdate/file.cab", true},
      {"http://plain.test/?q=WindowsUpdate", false},  // only in the query
      {"http://plain.test/trailing", false},          // the pattern ends in a space
      {"http://plain.test/trailing%20x", false},
      {"http://plain.test/trailing x/", true},
      {"http://plain.test/a?trailing x", false},
      {"http://abcd.test/", false},        // too short to be a pattern
      {"http://last.example.org/", true},  // the last line keeps its g
      {"http://last.example.or/", false},
      {"http://plain.test/", false},
      {"http://evil.test/unscanned/x.zip", true},
      {"http://evil.test/x.zip?/unscanned/", false},
      {"http://evil.test/x.zip#/unscanned/", false},
      {"http://evil.test/x.zip#a?/unscanned/", false},
      {"http://evil.test/x.zip?a=1#/unscanned/", false},
      {"http://plain.test/x.zip?token=free", true},  // the pattern names a query
      {"http://plain.test/x.zip#?token=free", false},
      // A pattern with a scheme names the start of the URL only.
      {"http://updates.example.com/a.zip", true},
      {"HTTP://UPDATES.EXAMPLE.COM/A.ZIP", true},
      {"http://attacker.example/x/http://updates.example.com/a.zip", false},
      {"HTTP://ATTACKER.EXAMPLE/X/HTTP://UPDATES.EXAMPLE.COM/A.ZIP", false},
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

// A working queue that holds its bound (its thread cannot run): the detection is lost,
// logged with Debug off and counted, and the request is refused all the same.
TEST_F(PreProcHeadersTest, CachedUrlIsRefusedWhenTheWorkingQueueIsFull) {
  StartWith("", false);
  bStopWorkingThread = 1;
  ASSERT_TRUE(hWorkingThread);
  EXPECT_EQ(hWorkingThread->Wait(5000), WAIT_OBJECT_0);
  while (WorkingQueue.Size() < WorkingQueue.Bound()) {
    WorkingQueue.Append(std::make_unique<DetectionRecord>());
  }
  const uint64_t lostBefore = lLostDetections;
  EXPECT_EQ(Request("GET", kInfected), SF_STATUS_REQ_FINISHED);
  EXPECT_EQ(host_.Written().rfind("HTTP/1.0 403", 0), 0u);
  EXPECT_EQ(lLostDetections, lostBefore + 1);
  EXPECT_EQ(WorkingQueue.Size(), WorkingQueue.Bound());
  EXPECT_TRUE(output_.Contains(
      "QueueDetection: error the working queue is full or out of memory (100000 records), the "
      "detection is not recorded ("));
  EXPECT_TRUE(
      output_.Contains("lost since the start): Test.Virus -> " + std::string(kInfectedKey)));
  while (!WorkingQueue.TakeUpTo(WorkingQueue.Bound()).empty()) {
  }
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

// MaxCacheAge applies while the filter runs: an entry not requested for longer leaves
// the cache at the working thread's tick, and the URL is fetched (and scanned) again.
TEST_F(PreProcHeadersTest, CachedUrlNotRequestedForMaxCacheAgeLeavesWhileRunning) {
  SetDword("MaxCacheAge", 2);
  StartWith("");
  for (int i = 0; i < 100 && VirusCacheEntryCount() > 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(VirusCacheEntryCount(), 0);
  EXPECT_EQ(Request("GET", kInfected), SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_TRUE(host_.Written().empty());
}

TEST_F(PreProcHeadersTest, ExceptedUrlIsLetThroughEvenWhenCached) {
  StartWith("infected.test\n");
  EXPECT_EQ(Request("GET", kInfected), SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_EQ(host_.DisabledMask(), FILTER_DISABLE_ALL);
  EXPECT_TRUE(host_.Written().empty());
}

// A watched request asks for the whole content: Range and If-Range go, unless
// RangeRequests is pass. An excepted, a cached and a maintenance URL keep them.
TEST_F(PreProcHeadersTest, RangeFieldsAreTakenOffWatchedRequests) {
  for (const char* mode : {"whole", "pass"}) {
    SetString("RangeRequests", mode);
    StartWith("excepted.test\n");
    const bool whole = std::string(mode) == "whole";
    struct Case {
      const char* url;
      bool watched;
    } cases[] = {
        {"http://plain.test/file.zip", true},
        {"http://excepted.test/file.zip", false},
        {kInfected, false},
        {"http://proxy.test/Torvane.reload.config", false},
    };
    for (const Case& c : cases) {
      const std::string what = std::string(mode) + " " + c.url;
      host_.BeginRequest("GET", c.url);
      host_.SetRequestField("Range", "bytes=80-");
      host_.SetRequestField("If-Range", "\"v1\"");
      host_.SetRequestField("Accept", "*/*");
      host_.PreprocHeaders();
      const bool removed = whole && c.watched;
      EXPECT_EQ(host_.RequestField("Range"), removed ? "(none)" : "bytes=80-") << what;
      EXPECT_EQ(host_.RequestField("If-Range"), removed ? "(none)" : "\"v1\"") << what;
      EXPECT_EQ(host_.RequestField("Accept"), "*/*") << what;
      host_.EndOfRequest();
      EXPECT_EQ(host_.Context()->pFilterContext, nullptr) << what;
    }
    Stop();
  }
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

// MaintenanceFromIP, when set, keeps the maintenance URLs to the clients whose address
// contains it; for any other client they are ordinary requests: no page, no rollover,
// no reload. Empty: every client may use them.
TEST_F(PreProcHeadersTest, MaintenanceFromIPKeepsTheMaintenanceUrlsToMatchingClients) {
  const struct {
    const char* setting;
    const char* client;  // null: REMOTE_ADDR cannot be read
    bool allowed;
  } cases[] = {
      {"", "192.0.2.9", true},       {"127.0.0.", "127.0.0.1", true},
      {"10.1.", "127.0.0.1", false}, {"::1", "::1", true},
      {"FE80::", "fe80::1", true},   {".0.2.", "192.0.2.7", true},  // anywhere in the address
      {"127.0.0.1", nullptr, false},
  };
  StartWith("");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + " / " + (c.client ? c.client : "(unreadable)"));
    SetString("MaintenanceFromIP", c.setting);
    SetDword("MaxCacheAge", 7200);
    ReloadConfiguration();
    SetDword("MaxCacheAge", 3600);
    const int markers = output_.Count("OnPreProcHeaders: Torvane.create.new.logfile");
    for (const char* url : {"http://proxy.test/Torvane.create.new.logfile",
                            "http://proxy.test/Torvane.reload.config"}) {
      SCOPED_TRACE(url);
      host_.BeginRequest("GET", url);
      if (c.client != nullptr) {
        host_.SetServerVariable("REMOTE_ADDR", c.client);
      } else {
        host_.FailServerVariable("REMOTE_ADDR", ERROR_INVALID_INDEX);
      }
      EXPECT_EQ(host_.PreprocHeaders(),
                c.allowed ? SF_STATUS_REQ_FINISHED : SF_STATUS_REQ_NEXT_NOTIFICATION);
      EXPECT_EQ(host_.Written().empty(), !c.allowed);
      EXPECT_EQ(host_.DisabledMask(), c.allowed ? FILTER_DISABLE_ALL : 0u);
    }
    EXPECT_EQ(output_.Count("OnPreProcHeaders: Torvane.create.new.logfile"),
              markers + (c.allowed ? 1 : 0));
    EXPECT_EQ(CurrentSettings()->MaxCacheAge, c.allowed ? 3600u : 7200u);  // reloaded or not
  }
  EXPECT_TRUE(output_.Contains(
      "OnPreProcHeaders: maintenance URL refused for 127.0.0.1 (MaintenanceFromIP)"));
}

}  // namespace
