// What a host's stats endpoint says: Torvane's figures through its export in the
// Prometheus text (checked by promtool beside the host's counters), readiness, health and
// the status line from them, and the endpoint's answers to the requests it may get.
#include <gtest/gtest.h>

#include <cstring>

#include "host/common/counters.h"
#include "host/common/filter_figures.h"
#include "host/net/stats_listener.h"
#include "tests/host/support/stats_endpoint.h"
#include "tests/support/test_files.h"

namespace {

// The record a filter of each kind fills in.
TORVANE_STATISTICS g_library{};
TORVANE_STATISTICS g_commandLine{};

// Copies no more than the size the caller has set in its record, so a shorter record is not
// written past its end. The size is kept aside and put back because the copy overwrites it with
// that of the source, which these tests leave at 0.
void Fill(TORVANE_STATISTICS* p, const TORVANE_STATISTICS& from, DWORD dwVersion) {
  const DWORD cbSize = p->cbSize;
  std::memcpy(p, &from, std::min<size_t>(cbSize, sizeof from));
  p->cbSize = cbSize;
  p->dwVersion = dwVersion;
}
// The export is a plain function pointer without any state of its own, so it answers from a global
// record that the tests change between reads.
BOOL LibraryFilter(TORVANE_STATISTICS* p) {
  Fill(p, g_library, 2);
  return TRUE;
}
// A filter of version 1: nothing of the shared cache or clamd.
BOOL CommandLineFilter(TORVANE_STATISTICS* p) {
  Fill(p, g_commandLine, 1);
  return TRUE;
}

// Three filters: one in library mode with full figures, one in command-line mode that answers as
// version 1, and one without the export. The two with figures share the file name Torvane.so in
// different folders.
class Stats : public ::testing::Test {
 protected:
  void SetUp() override {
    TORVANE_STATISTICS& s = g_library;
    // The records are global and outlive a test, so they are cleared here; otherwise what one test
    // sets, such as a failing engine, would reach the next.
    s = {};
    s.ullScansClean = 5;
    s.ullScansInfected = 2;
    s.ullScansFailed = 1;
    // Two reasons are announced, but only the first gets a count; the second must still show up,
    // with 0.
    s.dwFailureReasons = 2;
    std::strcpy(s.rgFailures[0].szName, "ScannerError");
    s.rgFailures[0].ullCount = 1;
    std::strcpy(s.rgFailures[1].szName, "Too\"Big\\");  // escaped as a label value
    s.ullDetections = 3;
    s.ullCacheLookups = 10;
    s.ullCacheHits = 1;
    s.ullCacheEntries = 1;
    // The bucket counts are cumulative: 4 scans took up to 0.005 s and all 7 up to 60 s. The last
    // count therefore equals the total below and is not added to the 4.
    s.dwScanTimeBuckets = 2;
    s.rgScanTimeBounds[0] = 0.005;
    s.rgScanTimeBounds[1] = 60;
    s.rgScanTimeCounts[0] = 4;
    s.rgScanTimeCounts[1] = 7;
    s.ullScanTimeCount = 7;
    s.dScanTimeSeconds = 0.25;
    s.dwScanMode = TORVANE_SCAN_MODE_LIBRARY;
    s.fEngineReady = TRUE;
    s.fHealthy = TRUE;
    s.ullEngineSignatures = 6;
    s.iMainVersion = 62;
    s.iDailyVersion = 27431;
    std::strcpy(s.szEngineVersion, "1.4.6");
    s.llLastLoadTime = 1798848000;
    s.dwLastLoadMilliseconds = 1500;
    s.ullLoads = 1;
    s.fSharedCacheReachable = TRUE;
    // The second server's fUp is left at 0 from the clearing above, so one server is up and one is
    // down.
    s.dwClamdServers = 2;
    std::strcpy(s.rgClamdServers[0].szAddress, "unix:/run/clamav/clamd.ctl");
    s.rgClamdServers[0].fUp = TRUE;
    s.rgClamdServers[0].ullScans = 9;
    std::strcpy(s.rgClamdServers[1].szAddress, "192.0.2.1:3310");
    // No signature versions are set for this filter, which is why its info sample carries main="0"
    // and daily="0".
    g_commandLine = {};
    g_commandLine.dwScanMode = TORVANE_SCAN_MODE_COMMAND_LINE;
    g_commandLine.fEngineReady = TRUE;
    g_commandLine.fHealthy = TRUE;
    std::strcpy(g_commandLine.szEngineVersion, "1.4.6");

    library_.szPath = "/usr/lib/torvane/Torvane.so";
    library_.pfnGetStatistics = LibraryFilter;
    commandLine_.szPath = "/opt/other/Torvane.so";
    commandLine_.pfnGetStatistics = CommandLineFilter;
    plain_.szPath = "/usr/lib/torvane/plain.so";  // no export
  }

  FilterModule library_, commandLine_, plain_;
};

TEST_F(Stats, FiguresOfEveryKindPassPromtoolBesideTheHostCounters) {
  Counters counters("webproxy", 2);
  counters.ForLoop(0).Request(RequestOutcome::Status2xx);
  std::string text;
  AppendPrometheusText(text, counters.FrontDoor(), counters.Read());
  // The filter without the export comes first and adds nothing. The library filter is then the
  // first one with figures and its samples have no filter label; the next one gets its file name
  // as the label.
  AppendFiguresPrometheusText(text, ReadFilterFigures({plain_, library_, commandLine_}));
  TempDir dir;
  EXPECT_EQ(PromtoolProblems(text, dir.File("metrics.prom")), "") << text;

  // A value of -1 means that the text has no such sample, which differs from a sample that is
  // there with the value 0.
  const struct {
    const char* szSample;
    double dValue;
  } samples[] = {
      {"torvane_scans_total{verdict=\"infected\"}", 2},
      {"torvane_scan_failures_total{reason=\"Too\\\"Big\\\\\"}", 0},
      {"torvane_scan_duration_seconds_bucket{le=\"0.005\"}", 4},
      {"torvane_scan_duration_seconds_bucket{le=\"+Inf\"}", 7},
      {"torvane_engine_info{mode=\"library\",version=\"1.4.6\",main=\"62\",daily=\"27431\"}", 1},
      {"torvane_engine_last_load_duration_seconds", 1.5},
      {"torvane_clamd_up{address=\"unix:/run/clamav/clamd.ctl\"}", 1},
      {"torvane_clamd_up{address=\"192.0.2.1:3310\"}", 0},
      // The second filter is told apart; version 1 has no clamd or shared cache samples.
      {"torvane_engine_info{filter=\"Torvane.so\",mode=\"command_line\",version=\"1.4.6\","
       "main=\"0\",daily=\"0\"}",
       1},
      {"torvane_shared_cache_reachable{filter=\"Torvane.so\"}", -1},
  };
  // The values are compared exactly: 1500 ms must come out as 1.5 s.
  for (const auto& s : samples) EXPECT_EQ(SampleValue(text, s.szSample), s.dValue) << s.szSample;
}

TEST_F(Stats, ReadinessHealthAndStatusFollowTheEngines) {
  // Only the library filter changes from case to case; the command-line one stays ready and
  // healthy. One engine that is not ready is thus enough to make the whole host not ready. An
  // engine that is not loaded counts as unhealthy even where its own flag says healthy, as in the
  // first case. A loaded engine whose reloads fail stays ready but is unhealthy.
  const struct {
    BOOL fReady, fHealthy;
    DWORD dwFailures;
    bool bReady, bHealthy;
    const char* szStatus;
  } cases[] = {
      {FALSE, TRUE, 0, false, false, "ClamAV engine loading; ClamAV 1.4.6, command-line mode"},
      {FALSE, FALSE, 2, false, false,
       "ClamAV engine not loaded, 2 loads failed; ClamAV 1.4.6, command-line mode"},
      {TRUE, TRUE, 0, true, true,
       "ClamAV engine 1.4.6, 6 signatures (main 62, daily 27431); ClamAV 1.4.6, command-line "
       "mode"},
      {TRUE, FALSE, 3, true, false,
       "ClamAV engine 1.4.6, 6 signatures (main 62, daily 27431), reloads failing; ClamAV 1.4.6, "
       "command-line mode"},
  };
  for (const auto& c : cases) {
    g_library.fEngineReady = c.fReady;
    g_library.fHealthy = c.fHealthy;
    // With the engine not ready, this count decides the wording: 0 reads as still loading, 2 as
    // "not loaded, 2 loads failed".
    g_library.dwLoadFailuresInARow = c.dwFailures;
    // Read anew for each case, as the records have just changed. The filter without the export
    // stands in the middle to show that it leaves no empty part between the two joined by "; ".
    const auto figures = ReadFilterFigures({library_, plain_, commandLine_});
    EXPECT_EQ(FiguresReady(figures), c.bReady) << c.szStatus;
    EXPECT_EQ(FiguresHealthy(figures), c.bHealthy) << c.szStatus;
    EXPECT_EQ(FiguresStatus(figures), c.szStatus);
  }
  // Filters without the export are ready at once.
  EXPECT_TRUE(FiguresHealthy(ReadFilterFigures({plain_})));
  // With no figures at all the status is empty, not a text about a missing engine.
  EXPECT_EQ(FiguresStatus(ReadFilterFigures({plain_})), "");
}

// The answerer notes the path it was asked for, so each case shows both the answer and whether the
// request got as far as the answerer.
TEST(StatsListener, AnswersOnlyGetOfItsPaths) {
  std::string asked;
  StatsListener::Answerer answerer = [&](std::string_view path) {
    // The path comes as a view; assigning it to the string copies it, so it can still be compared
    // after the call.
    asked = path;
    StatsAnswer answer;
    answer.uStatus = path == "/metrics" ? 200 : 404;
    answer.body = "body";
    return answer;
  };
  // An empty szAsked means the request was refused before the answerer was called. The query is
  // cut off the path, but ".." is not resolved, so "/healthz/../metrics" is asked for as it stands
  // and gets the answerer's 404.
  const struct {
    const char* szHead;
    const char* szStart;
    const char* szAsked;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n", "/metrics"},
      {"GET /metrics?name=x HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n", "/metrics"},
      {"GET /healthz/../metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n",
       "/healthz/../metrics"},
      {"POST /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n", ""},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n", ""},
      {"GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", ""},
      {"GET /metrics FTP/1.0\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", ""},
      {"\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", ""},
  };
  for (const auto& c : cases) {
    // Without this, a refused request would seem to have asked for the path of the case before it.
    asked.clear();
    const std::string answer = StatsListener::AnswerText(c.szHead, answerer);
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(answer.rfind(c.szStart, 0), 0u) << c.szHead << "\n" << answer;
    EXPECT_EQ(asked, c.szAsked) << c.szHead;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
  }
  // HTTP requires a 405 answer to name the allowed methods in an Allow field.
  EXPECT_NE(StatsListener::AnswerText("POST / HTTP/1.1\r\n\r\n", answerer).find("Allow: GET\r\n"),
            std::string::npos);
}

}  // namespace
