// webproxy with Torvane as a service runs it: the stats endpoint's metrics (checked by
// promtool) and health, SIGHUP (the log file opened again, the configuration reloaded),
// the priority prefixes for journald, and --check.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "tests/end_to_end/end_to_end_fixture.h"
#include "tests/host/support/stats_endpoint.h"

namespace {

class ServiceEndToEnd : public EndToEnd {
 protected:
  // The tests ask for port 0, which lets the system choose one, so the address can only be learned
  // from the log. Wait for the "stats endpoint on" line before calling this.
  std::string Stats() const { return StatsAddressIn(proxy_.Log()); }
  // Waits until the proxy's log holds text.
  bool WaitForProxyLog(const std::string& text, int ms = 10000) const {
    // Reads the log afresh about every 20 ms until the text turns up or the time is over. With ms
    // at 0 it returns false without looking at the log.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      if (proxy_.Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  CommandResult Check(const std::vector<std::string>& extra) {
    // The extra arguments come after Torvane's own --filter, so a test can add a second --filter
    // without losing the first. The check reads the test's registry file and thus sees what
    // SetValue wrote.
    std::vector<std::string> argv = {WEBPROXY_PATH, "--check", "--filter", TORVANE_PATH};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunCommand(argv, {{"TORVANE_REGISTRY", State("registry.reg")}}, 20000);
  }
};

TEST_P(ServiceEndToEnd, MetricsPassPromtoolAndCountWhatPasses) {
  ASSERT_TRUE(StartProxy({"--stats-listen", "127.0.0.1:0"})) << proxy_.Log();
  ASSERT_TRUE(WaitForProxyLog("stats endpoint on")) << proxy_.Log();
  const std::string stats = Stats();
  StatsReply health = GetStats(stats, "/healthz");
  EXPECT_EQ(health.iStatus, 200) << health.body;
  EXPECT_NE(health.body.find("ClamAV engine"), std::string::npos) << health.body;

  // The counters are read before and after the two downloads and only the difference is judged, so
  // it does not matter what the start itself has counted.
  const StatsReply before = GetStats(stats, "/metrics");
  ASSERT_EQ(before.iStatus, 200);
  EXPECT_EQ(PromtoolProblems(before.body, dir_.File("before.prom")), "");
  EXPECT_EQ(CurlThrough(proxy_.ProxyUrl(), {nginx_.Url("/clean.zip")}).iStatus, 200);
  EXPECT_EQ(CurlThrough(proxy_.ProxyUrl(), {nginx_.Url("/eicar.zip")}).iStatus, 403);
  // The query string is there on purpose: the path has to be recognised as /metrics without it.
  const StatsReply after = GetStats(stats, "/metrics?x=1");
  ASSERT_EQ(after.iStatus, 200);
  EXPECT_EQ(PromtoolProblems(after.body, dir_.File("after.prom")), "");

  // One clean and one infected download: the clean one ends as 2xx, the infected one as
  // filter_finished. Each adds 1 to its own verdict, and both were scanned, so the duration count
  // moves by 2.
  const struct {
    const char* szSample;
    double dMoves;
  } moving[] = {
      {"torvane_requests_total{front_door=\"webproxy\",outcome=\"2xx\"}", 1},
      {"torvane_requests_total{front_door=\"webproxy\",outcome=\"filter_finished\"}", 1},
      {"torvane_scans_total{verdict=\"clean\"}", 1},
      {"torvane_scans_total{verdict=\"infected\"}", 1},
      {"torvane_detections_total", 1},
      {"torvane_scan_duration_seconds_count", 2},
  };
  for (const auto& m : moving) {
    const double was = SampleValue(before.body, m.szSample);
    // No counter can be below 0, so a negative value is not a real sample; the test then ends and
    // prints the whole page. Otherwise a counter that stood at 0 has to read 1 or 2 afterwards.
    ASSERT_GE(was, 0) << m.szSample << "\n" << before.body;
    EXPECT_EQ(SampleValue(after.body, m.szSample), was + m.dMoves) << m.szSample;
  }
  EXPECT_GT(SampleValue(after.body, "torvane_engine_signatures"), 0) << after.body;
  EXPECT_EQ(SampleValue(after.body, "torvane_engine_ready"), 1);

  // A wrong method on a known path and an unknown path are told apart: 405 and 404.
  EXPECT_EQ(GetStats(stats, "/metrics", "POST").iStatus, 405);
  EXPECT_EQ(GetStats(stats, "/other").iStatus, 404);
}

// The log file renamed away (as a rotation does), SIGHUP: the proxy goes on, writes a new
// file, and Torvane has read its URI exceptions again (a new one lets EICAR through).
TEST_P(ServiceEndToEnd, HangUpReopensTheLogAndReloadsTheConfiguration) {
  const std::string log = dir_.File("proxy.log");
  ASSERT_TRUE(StartProxy({"--log-file", log, "--journal"})) << proxy_.Log();
  // rfind with position 0 looks at the very start only, so this asks whether the log begins with
  // "<6>", the prefix journald reads as the level for information.
  EXPECT_EQ(proxy_.Log().rfind("<6>", 0), 0u) << proxy_.Log();
  // Renaming does not touch the open file: until the signal the proxy goes on writing to what is
  // now proxy.log.1.
  std::filesystem::rename(log, log + ".1");
  // The new exception has to be on disk before the signal, because the reload reads it then.
  WriteWholeFile(State("uri-exceptions.txt"), "/eicar.zip\n");
  ASSERT_EQ(kill(proxy_.Child().Pid(), SIGHUP), 0);
  ASSERT_TRUE(WaitForProxyLog("SIGHUP received: log reopened, configuration of 1 filters reloaded"))
      << ReadWholeFile(log + ".1");
  EXPECT_TRUE(proxy_.Running());
  // The old file must not hold the line about SIGHUP, which shows that the log was reopened before
  // that line was written.
  EXPECT_EQ(ReadWholeFile(log + ".1").find("SIGHUP"), std::string::npos);
  EXPECT_NE(TorvaneLog().find("ReloadConfiguration succeed"), std::string::npos);
  CurlResult r = CurlThrough(proxy_.ProxyUrl(), {nginx_.Url("/eicar.zip")});
  // EICAR passes with 200 only because the exception written above is in force without a restart.
  EXPECT_EQ(r.iStatus, 200) << r.body;
  EXPECT_EQ(proxy_.Stop(), 0);
  EXPECT_NE(proxy_.Log().find("<6>"), std::string::npos);
}

TEST_P(ServiceEndToEnd, CheckPassesAGoodConfigurationAndFindsPlantedProblems) {
  CommandResult good = Check({"--listen", "127.0.0.1:0", "--stats-listen", "127.0.0.1:0"});
  EXPECT_EQ(good.exitCode, 0) << good.out << good.err;
  EXPECT_NE(good.out.find("  ClamAVDBDirectory = "), std::string::npos) << good.out;
  EXPECT_NE(good.out.find("no problems"), std::string::npos) << good.out;

  // This proxy is running so that its port is taken: the check below is told to listen on the same
  // one and has to report that.
  ASSERT_TRUE(StartProxy()) << proxy_.Log();
  // The bad folder is set after the start, so that the proxy itself comes up with the good one.
  SetValue("ClamAVDBDirectory", "REG_SZ", dir_.File("no-such-folder"));
  CommandResult bad = Check({"--listen", "127.0.0.1:" + std::to_string(proxy_.Port()), "--filter",
                             dir_.File("missing.so")});
  EXPECT_EQ(bad.exitCode, 1) << bad.out << bad.err;
  // All three planted problems have to appear in a single run, so the check may not end at the
  // first one it finds.
  for (const std::string& problem :
       {std::string("ClamAVDBDirectory"),
        "listen: cannot listen on 127.0.0.1:" + std::to_string(proxy_.Port()),
        "filter " + dir_.File("missing.so")})
    EXPECT_NE(bad.out.find(problem), std::string::npos) << problem << "\n" << bad.out;
  // Nothing started: no log line of the filter's start.
  EXPECT_EQ(CountOf(TorvaneLog(), "GetFilterVersion: This is version"), 1u);
}

// The list holds one mode, so each test here runs once, with the engine in the proxy's own
// process.
INSTANTIATE_TEST_SUITE_P(Torvane, ServiceEndToEnd, ::testing::Values(std::string("library")),
                         ModeName);

}  // namespace
