// icapd as a service runs it, with a filter that has none of Torvane's exports: ready at
// once, its stats endpoint counting ICAP requests (checked by promtool), SIGHUP survived,
// and --check finding a signature folder that is not there.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/host/icap/icap_client.h"
#include "tests/host/support/raw_client.h"
#include "tests/host/support/stats_endpoint.h"
#include "tests/host/support/webproxy_process.h"
#include "tests/support/child_process.h"
#include "tests/support/test_files.h"

namespace {

// Runs one icapd from start to stop and then a second, short --check run. The stats port is left
// to the system, so the test first waits for the ready line and then takes the stats address from
// the log. The refused, oversized and silent stats clients come before the single ICAP request,
// whose count is then read back from the metrics. SIGHUP, the stop and --check follow in that
// order, since the counter is expected at exactly 1 in a fresh process.
TEST(IcapdService, StatsEndpointHangUpAndCheck) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("db"));
  WebProxyProcess icapd;
  const std::map<std::string, std::string> env = {{"TEST_FILTER_LOG", dir.File("filter.log")},
                                                  {"TORVANE_REGISTRY", dir.File("registry.reg")}};
  ASSERT_TRUE(icapd.Start({"--filter", TEST_FILTER_PATH, "--signatures", dir.File("db"),
                           "--stats-listen", "127.0.0.1:0", "--stats-allow", "127.0.0.1/32"},
                          dir.File("icapd.log"), env, ICAPD_PATH));
  // Polls the log every 10 ms for at most 10 s. The log is searched once more after the loop, so
  // text written just as the deadline passes still counts.
  auto waitForLog = [&icapd](const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (icapd.Log().find(text) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return icapd.Log().find(text) != std::string::npos;
  };
  ASSERT_TRUE(waitForLog("icapd: ready\n")) << icapd.Log();
  const std::string stats = StatsAddressIn(icapd.Log());
  ASSERT_FALSE(stats.empty()) << icapd.Log();
  StatsReply health = GetStats(stats, "/healthz");
  EXPECT_EQ(health.iStatus, 200);
  EXPECT_EQ(health.body, "ok\n");

  // Bounded: a client the list does not name, a head beyond 8 KB, a client that sends
  // nothing for 3 s (looked at last).
  const uint16_t wStatsPort = static_cast<uint16_t>(std::stoi(stats.substr(stats.rfind(':') + 1)));
  // The allowed range is a /32, which holds a single address, so even a neighbouring loopback
  // address must get 403.
  RawClient outside(wStatsPort, "127.0.0.2");
  outside.Send("GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_EQ(outside.ReadUntilClosed().rfind("HTTP/1.1 403 ", 0), 0u);
  RawClient large(wStatsPort);
  large.Send("GET /metrics HTTP/1.1\r\nX: " + std::string(9000, 'x') + "\r\n\r\n");
  EXPECT_EQ(large.ReadUntilClosed().rfind("HTTP/1.1 400 ", 0), 0u);
  // Opened here but checked near the end, so its time runs out while the ICAP request and the
  // metrics are dealt with and the test need not wait the full 3 s on top.
  RawClient silent(wStatsPort);

  IcapRequest request;
  request.szMethod = "REQMOD";
  request.reqHead = HttpRequestHead("http://example.com/");
  request.preview = 0;
  IcapClient client(icapd.Port());
  EXPECT_EQ(client.Exchange(request).iStatus, 204);
  const StatsReply metrics = GetStats(stats, "/metrics");
  EXPECT_EQ(PromtoolProblems(metrics.body, dir.File("metrics.prom")), "");
  // The 204 above falls into the 2xx outcome. The sample must be exactly 1, so the stats requests
  // made before it, with their 200, 403 and 400 answers, are not counted.
  EXPECT_EQ(
      SampleValue(metrics.body, "torvane_requests_total{front_door=\"icapd\",outcome=\"2xx\"}"), 1)
      << metrics.body;
  EXPECT_EQ(metrics.body.find("torvane_scans_total"), std::string::npos);

  EXPECT_TRUE(silent.ClosedWithin(5000));

  ASSERT_EQ(kill(icapd.Child().Pid(), SIGHUP), 0);
  // The test filter offers nothing to reload its configuration with, so the line names 0 filters;
  // the stop below must still give exit code 0.
  EXPECT_TRUE(waitForLog("SIGHUP received: log reopened, configuration of 0 filters reloaded"))
      << icapd.Log();
  EXPECT_EQ(icapd.Stop(), 0);

  CommandResult check = RunCommand({ICAPD_PATH, "--check", "--filter", TEST_FILTER_PATH, "--listen",
                                    "127.0.0.1:0", "--signatures", dir.File("gone")},
                                   env);
  EXPECT_EQ(check.exitCode, 1) << check.out;
  EXPECT_NE(check.out.find("  signatures: " + dir.File("gone") + " is no readable folder"),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("  configuration = not checked"), std::string::npos) << check.out;
}

}  // namespace
