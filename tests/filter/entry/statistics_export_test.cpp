// TorvaneGetStatistics: the record a host reads, the figures counted as requests pass
// through the test host from many threads at once, and the engine's readiness and health
// in library mode with the real engine.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/last_error.h"
#include "platform/torvane_extensions.h"
#include "tests/support/engine_files.h"
#include "tests/support/filter_fixture.h"
#include "tests/support/test_clamd.h"
#include "tests/support/test_content.h"
#include "tests/support/test_redis.h"

ISAPI_EXPORT BOOL TorvaneGetStatistics(TORVANE_STATISTICS* pStatistics);

namespace {

TORVANE_STATISTICS Statistics() {
  TORVANE_STATISTICS s{};
  s.cbSize = sizeof s;
  EXPECT_TRUE(TorvaneGetStatistics(&s));
  return s;
}

uint64_t Failures(const TORVANE_STATISTICS& s, const std::string& reason) {
  for (DWORD i = 0; i < s.dwFailureReasons; i++) {
    if (reason == s.rgFailures[i].szName) return s.rgFailures[i].ullCount;
  }
  ADD_FAILURE() << "no reason " << reason;
  return 0;
}

class StatisticsExportTest : public FilterTest {
 protected:
  void ConfigureLibraryMode() {
    WriteDefaultConfiguration();
    SetString("Debug", "off");
    SetString("UseClamAVLibrary", "on");
    SetString("ClamAVDBDirectory", Dir().File("db"));
    WriteWholeFile(Dir().File("template.html"), "<html>$(Url) $(InfectionName)</html>");
    MakeSignatureDatabase(Dir().File("db"));
  }
  // Polls the statistics until done(record) holds, at most 15 s.
  bool WaitUntil(const std::function<bool(const TORVANE_STATISTICS&)>& done) {
    for (int waited = 0; waited < 15000; waited += 20) {
      if (done(Statistics())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

// The record is versioned by its size: a caller with a larger one keeps its own bytes
// beyond the filter's, one of version 1 gets its fields and nothing beyond them, one
// smaller than that gets nothing.
TEST_F(StatisticsExportTest, RecordIsFilledUpToTheFiltersVersion) {
  EXPECT_FALSE(TorvaneGetStatistics(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  TORVANE_STATISTICS small{};
  small.cbSize = TORVANE_STATISTICS_V1_SIZE - 8;
  EXPECT_FALSE(TorvaneGetStatistics(&small));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  TORVANE_STATISTICS first;
  std::memset(&first, 0xAB, sizeof first);
  first.cbSize = TORVANE_STATISTICS_V1_SIZE;
  ASSERT_TRUE(TorvaneGetStatistics(&first));
  EXPECT_EQ(first.dwVersion, TORVANE_STATISTICS_VERSION);
  EXPECT_EQ(first.dwFailureReasons, 29u);
  const auto* beyond = reinterpret_cast<const unsigned char*>(&first) + TORVANE_STATISTICS_V1_SIZE;
  for (size_t i = 0; i < sizeof first - TORVANE_STATISTICS_V1_SIZE; i++) ASSERT_EQ(beyond[i], 0xAB);

  struct Larger {
    TORVANE_STATISTICS statistics;
    unsigned char later[64];
  } larger;
  std::memset(&larger, 0xAB, sizeof larger);
  larger.statistics.cbSize = sizeof larger;
  ASSERT_TRUE(TorvaneGetStatistics(&larger.statistics));
  EXPECT_EQ(larger.statistics.cbSize, sizeof larger);
  EXPECT_EQ(larger.statistics.dwVersion, TORVANE_STATISTICS_VERSION);
  for (unsigned char c : larger.later) ASSERT_EQ(c, 0xAB);
  // Not started: nothing can be scanned.
  EXPECT_FALSE(larger.statistics.fEngineReady);
  EXPECT_FALSE(larger.statistics.fHealthy);
  EXPECT_EQ(larger.statistics.dwFailureReasons, 29u);
  EXPECT_FALSE(larger.statistics.fSharedCacheReachable);
  EXPECT_EQ(larger.statistics.dwClamdServers, 0u);
  EXPECT_STREQ(larger.statistics.rgFailures[0].szName, "ScanFileName");
  EXPECT_EQ(larger.statistics.dwScanTimeBuckets, 13u);
  EXPECT_EQ(larger.statistics.rgScanTimeBounds[12], 60.0);
}

// In command-line mode the filter is ready while it runs; there is no engine of its own.
TEST_F(StatisticsExportTest, CommandLineModeIsReadyWhileStarted) {
  WriteDefaultConfiguration();
  ASSERT_TRUE(Start());
  TORVANE_STATISTICS s = Statistics();
  EXPECT_EQ(s.dwScanMode, TORVANE_SCAN_MODE_COMMAND_LINE);
  EXPECT_TRUE(s.fEngineReady);
  EXPECT_TRUE(s.fHealthy);
  EXPECT_STREQ(s.szEngineVersion, "");
  Stop();
  EXPECT_FALSE(Statistics().fEngineReady);
}

// Scans from 8 clients at once, each counted once by its verdict and time; the held bytes
// of a response being held; the cache's refusals after the working thread's tick.
TEST_F(StatisticsExportTest, FiguresMoveAsRequestsPassFromManyThreads) {
  ConfigureLibraryMode();
  ASSERT_TRUE(Start());
  ASSERT_TRUE(WaitUntil([](const TORVANE_STATISTICS& s) { return s.fEngineReady != 0; }));
  const TORVANE_STATISTICS before = Statistics();
  constexpr int kClients = 8;
  constexpr int kPerClient = 12;  // clean, infected and a part (a failed scan) in turn
  auto url = [](int client, int i) {
    return "http://origin.test/" + std::to_string(client) + "/" + std::to_string(i) + ".zip";
  };
  std::vector<std::thread> clients;
  std::atomic<int> refused{0};
  for (int c = 0; c < kClients; c++) {
    clients.emplace_back([&, c] {
      FakeHost host;
      for (int i = 0; i < kPerClient; i++) {
        const std::string tag = std::to_string(c) + "-" + std::to_string(i);
        const std::string zip = i % 3 == 1 ? DeflatedZip("eicar.com", EicarBytes())
                                           : DeflatedZip("readme.txt", "clean " + tag);
        const std::string status = i % 3 == 2 ? "206 Partial Content" : "200 OK";
        host.BeginRequest("GET", url(c, i));
        host.PreprocHeaders();
        host.SendResponse(HttpResponse(status, "Content-Type: application/zip\r\n", zip), 64);
        host.EndOfRequest();
        if (host.Delivered().rfind("HTTP/1.0 403", 0) == 0) refused++;
      }
    });
  }
  for (auto& client : clients) client.join();
  constexpr uint64_t kEach = kClients * kPerClient / 3;
  EXPECT_EQ(refused, static_cast<int>(kEach));

  TORVANE_STATISTICS s = Statistics();
  EXPECT_EQ(s.ullScansClean - before.ullScansClean, kEach);
  EXPECT_EQ(s.ullScansInfected - before.ullScansInfected, kEach);
  EXPECT_EQ(Failures(s, "PartialContent") - Failures(before, "PartialContent"), kEach);
  EXPECT_EQ(s.ullScansFailed - before.ullScansFailed, kEach);
  EXPECT_EQ(s.ullScanTimeCount - before.ullScanTimeCount, 3 * kEach);
  EXPECT_GT(s.dScanTimeSeconds, before.dScanTimeSeconds);
  for (DWORD i = 1; i < s.dwScanTimeBuckets; i++) {
    EXPECT_LE(s.rgScanTimeCounts[i - 1], s.rgScanTimeCounts[i]) << i;
    EXPECT_LT(s.rgScanTimeBounds[i - 1], s.rgScanTimeBounds[i]) << i;
  }
  EXPECT_LE(s.rgScanTimeCounts[s.dwScanTimeBuckets - 1], s.ullScanTimeCount);
  EXPECT_EQ(s.ullHeldResponses, 0u);
  EXPECT_EQ(s.ullHeldBytes, 0u);

  // A response held back: its bytes are in memory until the request ends.
  const std::string held =
      "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\n"
      "Content-Length: 100000\r\n\r\nPK\x03\x04" +
      std::string(30000, 'P');
  host_.BeginRequest("GET", "http://origin.test/held.zip");
  host_.PreprocHeaders();
  host_.SendRawData(held);
  EXPECT_EQ(host_.Delivered(), "");
  s = Statistics();
  EXPECT_EQ(s.ullHeldResponses, 1u);
  EXPECT_GE(s.ullHeldBytes, held.size());
  EXPECT_LT(s.ullHeldBytes, held.size() + 2 * 1048576);
  host_.EndOfRequest();
  EXPECT_EQ(Statistics().ullHeldBytes, 0u);

  // The infected URLs reach the cache at the next tick; then each is refused from it.
  ASSERT_TRUE(WaitUntil([&](const TORVANE_STATISTICS& now) {
    return now.ullCacheEntries == before.ullCacheEntries + kEach;
  }));
  for (int c = 0; c < kClients; c++) {
    host_.BeginRequest("GET", url(c, 1));
    EXPECT_EQ(host_.PreprocHeaders(), SF_STATUS_REQ_FINISHED);
  }
  s = Statistics();
  EXPECT_EQ(s.ullCacheHits - before.ullCacheHits, static_cast<uint64_t>(kClients));
  EXPECT_EQ(s.ullCacheLookups - before.ullCacheLookups,
            static_cast<uint64_t>(kClients * kPerClient + 1 + kClients));
  EXPECT_EQ(s.ullDetections - before.ullDetections, kEach + kClients);
}

// The virus cache shared through Redis and the clamd servers of ClamdAddress: Redis's
// lookups and hits, what was written, an outage; each server's scans and failovers; ready
// while a server is up, not when none is.
TEST_F(StatisticsExportTest, SharedCacheAndClamdServersAreCounted) {
  mkdir(Dir().File("clamd").c_str(), 0700);
  mkdir(Dir().File("redis").c_str(), 0700);
  TestClamd clamd(Dir().File("clamd/"));
  TestRedis redis(Dir().File("redis/"));
  ASSERT_TRUE(clamd.Ready()) << clamd.Error();
  ASSERT_TRUE(redis.Ready());
  WriteDefaultConfiguration();
  SetString("Debug", "off");
  WriteWholeFile(Dir().File("template.html"), "<html>$(Url) $(InfectionName)</html>");
  const std::string dead = "unix:" + Dir().File("none.sock");
  SetString("ClamdAddress", dead + ",unix:" + clamd.SocketPath());
  SetString("VirusCacheRedis", redis.TcpAddress());
  SetDword("VirusCacheRedisLookupTimeout", 50);
  ASSERT_TRUE(Start());
  ASSERT_TRUE(WaitUntil([](const TORVANE_STATISTICS& now) { return now.fSharedCacheReachable; }));
  const TORVANE_STATISTICS before = Statistics();
  redis.Cli({"HSET", "torvane:virus:http://elsewhere.test/x.zip", "name", "Found.Elsewhere"});
  host_.BeginRequest("GET", "http://elsewhere.test/x.zip");
  EXPECT_EQ(host_.PreprocHeaders(), SF_STATUS_REQ_FINISHED);
  host_.BeginRequest("GET", "http://origin.test/a.zip");
  host_.PreprocHeaders();
  host_.SendResponse(HttpResponse("200 OK", "Content-Type: application/zip\r\n",
                                  DeflatedZip("eicar.com", EicarBytes())),
                     1024);
  host_.EndOfRequest();
  EXPECT_EQ(host_.Delivered().rfind("HTTP/1.0 403", 0), 0u) << host_.Delivered();
  ASSERT_TRUE(WaitUntil([&](const TORVANE_STATISTICS& now) {
    return now.ullSharedCacheWritten >= before.ullSharedCacheWritten + 2;
  }));
  TORVANE_STATISTICS s = Statistics();
  EXPECT_TRUE(s.fEngineReady);
  EXPECT_EQ(s.ullSharedCacheLookups - before.ullSharedCacheLookups, 2u);
  EXPECT_EQ(s.ullSharedCacheHits - before.ullSharedCacheHits, 1u);
  EXPECT_EQ(s.ullDetections - before.ullDetections, 2u);
  ASSERT_EQ(s.dwClamdServers, 2u);
  EXPECT_EQ(std::string(s.rgClamdServers[0].szAddress), dead);
  EXPECT_FALSE(s.rgClamdServers[0].fUp);
  EXPECT_TRUE(s.rgClamdServers[1].fUp);
  EXPECT_EQ(s.rgClamdServers[1].ullScans, 1u);
  EXPECT_EQ(s.rgClamdServers[0].ullScans, 0u);

  redis.Stop();
  host_.BeginRequest("GET", "http://origin.test/after.zip");
  host_.PreprocHeaders();
  ASSERT_TRUE(WaitUntil([&](const TORVANE_STATISTICS& now) {
    return !now.fSharedCacheReachable &&
           now.ullSharedCacheOutages == before.ullSharedCacheOutages + 1;
  }));
  // With no clamd left, nothing can be scanned: a scan finds both down.
  const pid_t pid = clamd.Pid();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  for (int i = 0; i < 500 && kill(pid, 0) == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  host_.BeginRequest("GET", "http://origin.test/gone.zip");
  host_.PreprocHeaders();
  host_.SendResponse(HttpResponse("200 OK", "Content-Type: application/zip\r\n",
                                  DeflatedZip("readme.txt", "clean")),
                     1024);
  host_.EndOfRequest();
  s = Statistics();
  EXPECT_FALSE(s.fEngineReady);
  EXPECT_FALSE(s.rgClamdServers[1].fUp);
  EXPECT_EQ(Failures(s, "ClamdUnreachable") - Failures(before, "ClamdUnreachable"), 1u);
}

// Not ready before the first engine (the folder is locked), ready once it is built; ready
// but unhealthy once reloads keep failing, healthy again after a load succeeds.
TEST_F(StatisticsExportTest, ReadinessAndHealthFollowTheEngineLoads) {
  ConfigureLibraryMode();
  SetDword("ReloadInterval", 1);
  WriteWholeFile(Dir().File("db/.dbLock"), "");
  const int64_t started = static_cast<int64_t>(std::time(nullptr));
  ASSERT_TRUE(Start());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  TORVANE_STATISTICS s = Statistics();
  EXPECT_EQ(s.dwScanMode, TORVANE_SCAN_MODE_LIBRARY);
  EXPECT_FALSE(s.fEngineReady);
  EXPECT_FALSE(s.fHealthy);
  EXPECT_EQ(s.ullEngineSignatures, 0u);

  std::remove(Dir().File("db/.dbLock").c_str());
  ASSERT_TRUE(WaitUntil([](const TORVANE_STATISTICS& now) { return now.fEngineReady != 0; }));
  s = Statistics();
  EXPECT_TRUE(s.fHealthy);
  EXPECT_GT(s.ullEngineSignatures, 0u);
  EXPECT_EQ(s.iMainVersion, 62);
  EXPECT_EQ(s.iDailyVersion, 27000);
  EXPECT_NE(std::string(s.szEngineVersion), "");
  EXPECT_GE(s.llLastLoadTime, started);
  const uint64_t loads = s.ullLoads;

  // A new daily version that does not load: every interval tries again and fails, while
  // the engine in use scans on.
  WriteWholeFile(Dir().File("db/broken.ndb"), "not a signature\n");
  WriteDatabaseVersion(Dir().File("db"), "daily", 27001);
  ASSERT_TRUE(
      WaitUntil([](const TORVANE_STATISTICS& now) { return now.dwLoadFailuresInARow >= 3; }));
  s = Statistics();
  EXPECT_TRUE(s.fEngineReady);
  EXPECT_FALSE(s.fHealthy);
  EXPECT_EQ(s.iDailyVersion, 27000);
  EXPECT_GE(s.ullLoadFailures, 3u);

  std::remove(Dir().File("db/broken.ndb").c_str());
  ASSERT_TRUE(WaitUntil([](const TORVANE_STATISTICS& now) { return now.fHealthy != 0; }));
  s = Statistics();
  EXPECT_EQ(s.dwLoadFailuresInARow, 0u);
  EXPECT_EQ(s.iDailyVersion, 27001);
  EXPECT_EQ(s.ullLoads, loads + 1);
}

}  // namespace
