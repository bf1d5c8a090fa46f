// Several gateways as a site runs them: three webproxy instances with Torvane behind
// HAProxy, sharing their refusals through one redis-server and scanning on a pool of two
// clamd (one on a local socket, one over TCP). The servers are shared by the phases of one
// scenario: a refusal shared, Redis stopped and back, Redis paused, a clamd gone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/end_to_end/end_to_end_fixture.h"
#include "tests/host/support/haproxy_front.h"
#include "tests/host/support/nginx_origin.h"
#include "tests/host/support/webproxy_process.h"
#include "tests/support/filter_fixture.h"
#include "tests/support/free_port.h"
#include "tests/support/test_clamd.h"
#include "tests/support/test_redis.h"

namespace {

constexpr int kInstances = 3;
// Put in front of a URL to make its Redis key. SetUp writes the same constant to each instance's
// registry and WaitForRedisKey looks under it, so both sides agree on the key.
constexpr char kPrefix[] = "site:virus:";
// Generous for sanitizer builds; the benchmark measures the default.
constexpr char kLookupTimeoutMs[] = "50";
// This text and kScanDetection tell the two ways to a 403 apart: ExpectRefusalShared counts them
// per instance, so a change to either log line breaks the counting.
constexpr char kSharedRefusal[] = "OnPreProcHeaders: Virus detected, by using the shared cache.";
constexpr char kScanDetection[] = "DoVirusScan: Virus detected.";
// What one request through HAProxy, webproxy and Torvane may take on a busy machine: a
// bound that catches a hang (the benchmark measures the figures).
constexpr auto kRequestBound = std::chrono::seconds(3);

// Each instance has its own state folder, registry file and log, while nginx, Redis and both clamd
// serve all of them. The phases of the test run on one set-up, so caches and log lines of one
// phase are still there in the next.
class MoreThanOneMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to run first: it is told to write eicar.com, which make-demo-files.py then takes as
    // input.
    RunScript("make-test-signatures.sh", {dir_.File("db")},
              {{"EICAR_OUT", dir_.File("eicar.com")}});
    CommandResult files =
        RunCommand({"python3", std::string(PROJECT_SOURCE_DIR) + "/scripts/make-demo-files.py",
                    dir_.File("www"), dir_.File("eicar.com")});
    ASSERT_EQ(files.exitCode, 0) << files.err;
    ASSERT_TRUE(nginx_.Start(dir_.File("www"), dir_.File("nginx")));
    mkdir(dir_.File("clamd-local").c_str(), 0700);
    mkdir(dir_.File("clamd-tcp").c_str(), 0700);
    const uint16_t clamdPort = FreeLoopbackPort();
    clamdLocal_ = std::make_unique<TestClamd>(dir_.File("clamd-local/"));
    clamdTcp_ =
        std::make_unique<TestClamd>(dir_.File("clamd-tcp/"), TestClamdOptions{clamdPort, ""});
    ASSERT_TRUE(clamdLocal_->Ready()) << clamdLocal_->Error();
    ASSERT_TRUE(clamdTcp_->Ready()) << clamdTcp_->Error();
    // The local socket comes first in the list, and the last phase relies on that when it takes
    // this clamd away and expects the scans to move on to the TCP one.
    clamdAddress_ = "unix:" + clamdLocal_->SocketPath() + ",127.0.0.1:" + std::to_string(clamdPort);
    mkdir(dir_.File("redis").c_str(), 0700);
    redis_ = std::make_unique<TestRedis>(dir_.File("redis/"));
    ASSERT_TRUE(redis_->Ready());

    std::vector<uint16_t> ports;
    for (int i = 0; i < kInstances; ++i) {
      const std::string state = State(i, "");
      RunScript(
          "configure-state.sh",
          {state, "clamdscan", clamdLocal_->DatabaseDirectory(), clamdLocal_->ScannerDirectory()},
          {{"TORVANE_BIN", BIN_DIR}});
      // The registry is complete before the instance starts, so its first request already runs
      // with the pool and the shared cache.
      SetValue(i, "ClamdAddress", "REG_SZ", clamdAddress_);
      SetValue(i, "VirusCacheRedis", "REG_SZ", redis_->TcpAddress());
      SetValue(i, "VirusCacheRedisPrefix", "REG_SZ", kPrefix);
      SetValue(i, "VirusCacheRedisLookupTimeout", "REG_DWORD", kLookupTimeoutMs);
      ASSERT_TRUE(proxies_[i].Start({"--filter", TORVANE_PATH}, State(i, "proxy.log"),
                                    {{"TORVANE_REGISTRY", State(i, "registry.reg")}}));
      ports.push_back(proxies_[i].Port());
    }
    // Requests may only begin once every instance has reported its Redis link; a refusal before
    // that might not be shared, and the counts of the first phase would be off.
    for (int i = 0; i < kInstances; ++i) {
      ASSERT_TRUE(WaitForLog(i, "RedisMonitor: the virus cache is shared through Redis at"));
    }
    ASSERT_TRUE(front_.Start(dir_.File("haproxy"), ports));
  }

  void TearDown() override {
    // Takes things down from the front: HAProxy, then the proxies, then the servers they use. It
    // also runs after a failed ASSERT in SetUp, hence the Running() check; resetting an empty
    // pointer does nothing.
    front_.Stop();
    for (WebProxyProcess& proxy : proxies_) {
      if (proxy.Running()) proxy.Stop();
    }
    redis_.reset();
    nginx_.Stop();
    clamdLocal_.reset();
    clamdTcp_.reset();
  }

  std::string State(int instance, const std::string& name) const {
    return dir_.File("state" + std::to_string(instance) + "/" + name);
  }
  void SetValue(int instance, const std::string& name, const std::string& type,
                const std::string& data) {
    CommandResult r =
        RunCommand({std::string(BIN_DIR) + "/reg", "add", "HKLM\\SOFTWARE\\Brindlecote\\Torvane",
                    "/v", name, "/t", type, "/d", data, "/f"},
                   {{"TORVANE_REGISTRY", State(instance, "registry.reg")}}, 10000);
    EXPECT_EQ(r.exitCode, 0) << name << ": " << r.err;
  }
  std::string Log(int instance) const { return ReadWholeFile(State(instance, "Torvane.log")); }
  size_t Count(int instance, const std::string& text) const { return CountOf(Log(instance), text); }
  // Counts over the whole log since the instance started, not from the moment of the call. To wait
  // for a new line, pass the earlier count plus one.
  bool WaitForLog(int instance, const std::string& text, size_t count = 1, int ms = 15000) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (Count(instance, text) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  bool WaitForRedisKey(const std::string& url) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < end) {
      // An empty reply is taken as "not stored yet" and polled again until the 15 seconds are
      // over.
      if (!redis_->Cli({"HGET", kPrefix + url, "name"}).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  // One request through HAProxy, on a connection of its own (the next instance in turn);
  // the HTTP status, within kRequestBound.
  int Fetch(const std::string& url) {
    const auto start = std::chrono::steady_clock::now();
    const CurlResult got = CurlThrough(front_.Url(), {url});
    EXPECT_LT(std::chrono::steady_clock::now() - start, kRequestBound) << url;
    return got.iStatus;
  }

  // The three instances in turn each get url: the first one's scan refuses it, the other
  // two refuse it from Redis, and the origin was asked once.
  void ExpectRefusalShared(const std::string& path) {
    // The path must be one that no instance has refused before. With a known one the first request
    // would be refused from a cache, and the single scan and single origin request expected below
    // would not happen. That is why the phases use /eicar.zip, /eicar.exe and /eicar.zip?pool.
    const std::string url = nginx_.Url(path);
    // The logs keep the lines of earlier phases, so only the growth beyond these counts belongs to
    // this call.
    size_t scans[kInstances];
    size_t shared[kInstances];
    for (int i = 0; i < kInstances; ++i) {
      scans[i] = Count(i, kScanDetection);
      shared[i] = Count(i, kSharedRefusal);
    }
    const int originBefore = nginx_.RequestsFor(path);
    EXPECT_EQ(Fetch(url), 403);
    // The client may have its 403 before the entry is in Redis. Without this wait the next
    // instance could miss it and scan the file itself.
    ASSERT_TRUE(WaitForRedisKey(url));
    EXPECT_EQ(Fetch(url), 403);
    EXPECT_EQ(Fetch(url), 403);
    EXPECT_EQ(nginx_.RequestsFor(path), originBefore + 1);
    // The log lines reach the files a tick of each debugging thread later.
    auto newLines = [&](const char* text, const size_t(&before)[kInstances], int i) {
      return Count(i, text) - before[i];
    };
    // Waits for three new lines in total, one per request. Running out of time is not reported
    // here; the checks below then fail and name the instance.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < end) {
      size_t lines = 0;
      for (int i = 0; i < kInstances; ++i) {
        lines += newLines(kScanDetection, scans, i) + newLines(kSharedRefusal, shared, i);
      }
      if (lines >= kInstances) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    int scanned = 0;
    int refusedFromRedis = 0;
    for (int i = 0; i < kInstances; ++i) {
      const size_t newScans = newLines(kScanDetection, scans, i);
      const size_t newShared = newLines(kSharedRefusal, shared, i);
      // Exactly one line each also proves that HAProxy went round: two requests to the same
      // instance would give 2 here and 0 for another.
      EXPECT_EQ(newScans + newShared, 1u) << "instance " << i;
      scanned += static_cast<int>(newScans);
      refusedFromRedis += static_cast<int>(newShared);
    }
    // Which instance scans depends on where HAProxy's turn stands, so only the totals are fixed: 1
    // scan and 2 refusals from Redis.
    EXPECT_EQ(scanned, 1);
    EXPECT_EQ(refusedFromRedis, 2);
  }

  // Declared first and so destroyed last, after the members whose files lie in it.
  TempDir dir_;
  NginxOrigin nginx_;
  std::unique_ptr<TestRedis> redis_;
  WebProxyProcess proxies_[kInstances];
  HaproxyFront front_;
  std::unique_ptr<TestClamd> clamdLocal_;
  std::unique_ptr<TestClamd> clamdTcp_;
  std::string clamdAddress_;
};

TEST_F(MoreThanOneMachine, RefusalsAreSharedAndEveryInstanceSurvivesRedisOrAClamdGoingAway) {
  {
    SCOPED_TRACE("an infected URL refused through one instance is refused by the others");
    ExpectRefusalShared("/eicar.zip");
  }
  const std::string down = "RedisMonitor: Redis at " + redis_->TcpAddress() + " unreachable since";
  const std::string back = "RedisMonitor: Redis at " + redis_->TcpAddress() + " answers again";
  {
    SCOPED_TRACE("Redis stopped: every instance serves with its local cache");
    redis_->Stop();
    // Each inner loop sends as many requests as there are instances, so every instance gets both
    // URLs once per round.
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < kInstances; ++i) EXPECT_EQ(Fetch(nginx_.Url("/clean.zip")), 200);
      // Each instance knows the refused URL by now, in its local cache.
      for (int i = 0; i < kInstances; ++i) EXPECT_EQ(Fetch(nginx_.Url("/eicar.zip")), 403);
    }
    for (int i = 0; i < kInstances; ++i) {
      EXPECT_TRUE(WaitForLog(i, down)) << i;
      // Six requests reached each instance during the outage, yet it is logged once, not per
      // request.
      EXPECT_EQ(Count(i, down), 1u) << i;
    }
  }
  {
    SCOPED_TRACE("Redis back: a new detection is shared again");
    ASSERT_TRUE(redis_->Start());
    // Every instance must have seen Redis return before the next detection; one still on its local
    // cache alone would scan the file again and upset the counts.
    for (int i = 0; i < kInstances; ++i) EXPECT_TRUE(WaitForLog(i, back)) << i;
    ExpectRefusalShared("/eicar.exe");
    for (int i = 0; i < kInstances; ++i) EXPECT_EQ(Count(i, down), 1u) << i;
  }
  {
    SCOPED_TRACE("Redis paused: it accepts and never answers, and no request hangs");
    redis_->Pause();
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < kInstances; ++i) {
        EXPECT_EQ(Fetch(nginx_.Url("/clean.zip?paused" + std::to_string(round))), 200);
      }
    }
    // The second such line in the log: the first came from the stopped phase. The same goes for
    // the second "answers again" below.
    for (int i = 0; i < kInstances; ++i) EXPECT_TRUE(WaitForLog(i, down, 2)) << i;
    redis_->Resume();
    // The last phase shares a refusal again, so it needs all instances back on Redis.
    for (int i = 0; i < kInstances; ++i) EXPECT_TRUE(WaitForLog(i, back, 2)) << i;
  }
  {
    SCOPED_TRACE("the first clamd gone: the scans go to the second");
    // Built before the reset below, after which clamdLocal_ is null and has no socket path to
    // give.
    const std::string gone =
        "ClamdPool: clamd at unix:" + clamdLocal_->SocketPath() + " unreachable since";
    const std::string scanned = "DoVirusScan: No virus detected. Scan takes";
    size_t before[kInstances];
    for (int i = 0; i < kInstances; ++i) before[i] = Count(i, scanned);
    clamdLocal_.reset();
    for (int i = 0; i < kInstances; ++i) {
      // A different URL for each instance, ?pool0 to ?pool2, and each must be scanned with the
      // first clamd gone.
      EXPECT_EQ(Fetch(nginx_.Url("/clean.zip?pool" + std::to_string(i))), 200);
    }
    ExpectRefusalShared("/eicar.zip?pool");
    for (int i = 0; i < kInstances; ++i) {
      // Earlier clean downloads logged this line too, so one more than before is what shows a
      // finished scan.
      EXPECT_TRUE(WaitForLog(i, scanned, before[i] + 1)) << i;
      EXPECT_TRUE(WaitForLog(i, gone)) << i;
      EXPECT_EQ(Count(i, gone), 1u) << i;
      // Covers the whole log, so no scan may have failed in any of the phases, including the ones
      // that met the missing clamd.
      EXPECT_EQ(Count(i, "scan failed"), 0u) << i;
    }
  }
}

}  // namespace
