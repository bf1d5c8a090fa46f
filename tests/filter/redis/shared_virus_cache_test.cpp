// The virus cache shared through a real redis-server, with the filter started as the host
// starts it: what the working thread writes, what the request-header stage finds, and
// what becomes of requests while Redis is stopped or paused.
#include "filter/redis/shared_virus_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "filter/cache/virus_cache.h"
#include "filter/core/settings.h"
#include "filter/request/detection_report.h"
#include "filter/worker/working_queue.h"
#include "tests/support/filter_fixture.h"
#include "tests/support/test_redis.h"

namespace {

constexpr char kPrefix[] = "test:virus:";
constexpr uint32_t kLookupTimeoutMs = 20;
// What a request may take beyond the lookup time-out on a busy machine: a bound that
// catches a hang, not a figure (the benchmark measures those).
constexpr auto kSlack = std::chrono::milliseconds(500);

bool WaitFor(const std::function<bool()>& done, int ms = 15000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

DetectionRecord Detection(const std::string& uri, const std::string& name, int64_t time) {
  DetectionRecord record;
  record.szURI = uri;
  record.szVirusName = name;
  record.szRemoteAddr = "127.0.0.1";
  record.szRemoteUser = "anonymous";
  record.lTime = time;
  return record;
}

class SharedVirusCacheTest : public FilterTest {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempDir;
    redis_ = new TestRedis(folder_->Path());
  }
  static void TearDownTestSuite() {
    delete redis_;
    delete folder_;
  }

  void SetUp() override {
    redis_->Resume();
    if (!redis_->Ready()) {
      ASSERT_TRUE(redis_->Start());
    }
    redis_->Cli({"FLUSHALL"});
  }

  // The filter with the virus cache shared through address, once Redis answers it.
  void StartShared(const std::string& address) {
    WriteDefaultConfiguration();
    WriteWholeFile(Dir().File("template.html"), "<html>denied $(Url) $(InfectionName)</html>");
    SetString("VirusCacheRedis", address);
    SetString("VirusCacheRedisPrefix", kPrefix);
    SetDword("VirusCacheRedisLookupTimeout", kLookupTimeoutMs);
    SetDword("MaxCacheAge", 3600);
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitFor([] { return SharedVirusCacheReachable(); }));
  }

  DWORD Request(const std::string& url) {
    host_.BeginRequest("GET", url);
    return host_.PreprocHeaders();
  }

  // Requests for URLs nobody knows: each goes on, within the time-out and the slack.
  void ExpectRequestsGoOn(const std::string& tag, int count) {
    for (int i = 0; i < count; i++) {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(Request("http://clean.test/" + tag + std::to_string(i)),
                SF_STATUS_REQ_NEXT_NOTIFICATION);
      EXPECT_LT(std::chrono::steady_clock::now() - start,
                std::chrono::milliseconds(kLookupTimeoutMs) + kSlack);
      EXPECT_EQ(host_.DisabledMask(), 0u);
    }
  }

  std::string Field(const std::string& uri, const std::string& field) {
    return redis_->Cli({"HGET", kPrefix + uri, field});
  }

  // Waits for the working thread to have written uri with that count.
  bool WaitForShared(const std::string& uri, const std::string& count) {
    return WaitFor([&] { return Field(uri, "count") == count; });
  }

  bool InLocalCache(const std::string& key) {
    CachedVirus found;
    return LookupVirusCache(key, &found);
  }

  static TempDir* folder_;
  static TestRedis* redis_;
};

TempDir* SharedVirusCacheTest::folder_ = nullptr;
TestRedis* SharedVirusCacheTest::redis_ = nullptr;

// A detection reaches Redis with its name, count, time and expiry; a later record of the
// URL counts one more and keeps the first name, as the local cache does.
TEST_F(SharedVirusCacheTest, DetectionsAreWrittenWithNameCountTimeAndExpiry) {
  StartShared(redis_->TcpAddress());
  const std::string uri = "http://infected.test/a.zip";
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  QueueDetection(Detection(uri, "Test.Virus.One", now - 5));
  ASSERT_TRUE(WaitForShared(uri, "1"));
  EXPECT_EQ(Field(uri, "name"), "Test.Virus.One");
  EXPECT_EQ(Field(uri, "time"), std::to_string(now - 5));
  const int ttl = std::stoi(redis_->Cli({"TTL", kPrefix + uri}));
  EXPECT_GT(ttl, 3500);
  EXPECT_LE(ttl, 3600);

  QueueDetection(Detection(uri, "Test.Virus.Two", now));
  ASSERT_TRUE(WaitForShared(uri, "2"));
  EXPECT_EQ(Field(uri, "name"), "Test.Virus.One");
  EXPECT_EQ(Field(uri, "time"), std::to_string(now));
  // What went unscanned is counted, never cached, and so never shared.
  DetectionRecord unscanned = Detection("http://unscanned.test/", "Torvane.NotScanned.X", now);
  unscanned.bNotScanned = true;
  QueueDetection(unscanned);
  QueueDetection(Detection("http://infected.test/b.zip", "Test.Virus.One", now));
  ASSERT_TRUE(WaitForShared("http://infected.test/b.zip", "1"));
  EXPECT_EQ(redis_->Cli({"EXISTS", std::string(kPrefix) + "http://unscanned.test/"}), "0");
}

// A URL the local cache does not know but Redis does is refused at once, like a local
// hit; the refusal's record brings it into the local cache and counts in Redis. A name
// from Redis is a name from outside: odd bytes are escaped. Over the Unix socket.
TEST_F(SharedVirusCacheTest, AUrlKnownToRedisIsRefusedAndEntersTheLocalCache) {
  StartShared("unix:" + redis_->SocketPath());
  const uint64_t hitsBefore = ReadSharedCacheCounters().qwHits;
  const std::string key = "http://elsewhere.test/found%41.zip";
  const std::string now = std::to_string(std::time(nullptr));
  redis_->Cli({"HSET", kPrefix + key, "name", "Found.Elsewhere", "count", "1", "time", now});
  redis_->Cli({"HSET", std::string(kPrefix) + "http://odd.test/", "name", "Odd Name\r\n<b>"});

  EXPECT_EQ(Request("http://ELSEWHERE.test/found%41.zip"), SF_STATUS_REQ_FINISHED);
  EXPECT_EQ(host_.Written().rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u) << host_.Written();
  EXPECT_NE(host_.Written().find("denied http://elsewhere.test/foundA.zip Found.Elsewhere"),
            std::string::npos);
  EXPECT_TRUE(host_.IsDisabled(SF_NOTIFY_SEND_RAW_DATA));
  EXPECT_TRUE(
      output_.Contains("OnPreProcHeaders: Virus detected, by using the shared cache. "
                       "127.0.0.1 anonymous Found.Elsewhere -> " +
                       key));
  EXPECT_TRUE(WaitFor([&] { return InLocalCache(key); }));
  ASSERT_TRUE(WaitForShared(key, "2"));

  EXPECT_EQ(Request("http://odd.test/"), SF_STATUS_REQ_FINISHED);
  EXPECT_NE(host_.Written().find("Odd%20Name%0D%0A&lt;b&gt;"), std::string::npos)
      << host_.Written();

  // A URL nobody knows goes on to be fetched and scanned.
  ExpectRequestsGoOn("unknown", 3);
  EXPECT_EQ(ReadSharedCacheCounters().qwHits - hitsBefore, 2u);
}

// Redis stopped while requests come: each goes on with the local cache within the
// time-out, the outage is logged once at its start and once at its end, what was
// detected meanwhile is written when Redis is back, and new detections are shared again.
TEST_F(SharedVirusCacheTest, RequestsGoOnWhileRedisIsStoppedAndSharingResumes) {
  StartShared(redis_->TcpAddress());
  const uint64_t outagesBefore = ReadSharedCacheCounters().qwOutages;
  const std::string cached = "http://local.test/cached.zip";
  QueueDetection(Detection(cached, "Test.Local", static_cast<int64_t>(std::time(nullptr))));
  ASSERT_TRUE(WaitForShared(cached, "1"));

  redis_->Stop();
  const auto stopped = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - stopped < std::chrono::seconds(1)) {
    ExpectRequestsGoOn("stopped", 5);
    EXPECT_EQ(Request(cached), SF_STATUS_REQ_FINISHED);  // the local cache still refuses
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string down = "RedisMonitor: Redis at " + redis_->TcpAddress() + " unreachable since";
  EXPECT_EQ(output_.Count(down), 1);
  EXPECT_FALSE(SharedVirusCacheReachable());
  const std::string during = "http://infected.test/during.zip";
  QueueDetection(Detection(during, "Test.During", static_cast<int64_t>(std::time(nullptr))));

  ASSERT_TRUE(redis_->Start());
  EXPECT_TRUE(WaitFor([] { return SharedVirusCacheReachable(); }));
  // The line follows the state it reports: wait for it too.
  const std::string back = "RedisMonitor: Redis at " + redis_->TcpAddress() + " answers again";
  EXPECT_TRUE(WaitFor([&] { return output_.Count(back) > 0; }));
  EXPECT_EQ(output_.Count(back), 1);
  EXPECT_TRUE(WaitForShared(during, "1"));
  const std::string after = "http://infected.test/after.zip";
  QueueDetection(Detection(after, "Test.After", static_cast<int64_t>(std::time(nullptr))));
  EXPECT_TRUE(WaitForShared(after, "1"));
  EXPECT_EQ(output_.Count(down), 1);
  EXPECT_EQ(ReadSharedCacheCounters().qwOutages - outagesBefore, 1u);
}

// A Redis that accepts connections and never answers (a stopped process) holds no
// request beyond the time-out, and counts as one outage until it answers again.
TEST_F(SharedVirusCacheTest, APausedRedisHoldsNoRequestBeyondTheTimeOut) {
  StartShared(redis_->TcpAddress());
  redis_->Pause();
  const auto paused = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - paused < std::chrono::seconds(1)) {
    ExpectRequestsGoOn("paused", 5);
  }
  EXPECT_EQ(output_.Count("RedisMonitor: Redis at " + redis_->TcpAddress() + " unreachable since"),
            1);
  redis_->Resume();
  EXPECT_TRUE(WaitFor([] { return SharedVirusCacheReachable(); }));
  EXPECT_TRUE(
      output_.Contains("RedisMonitor: Redis at " + redis_->TcpAddress() + " answers again"));
}

// An address that is none is logged and shares nothing; the filter works as without it.
TEST_F(SharedVirusCacheTest, AWrongAddressIsLoggedAndSharesNothing) {
  WriteDefaultConfiguration();
  SetString("VirusCacheRedis", "redis.test");
  ASSERT_TRUE(Start());
  EXPECT_TRUE(WaitFor([&] {
    return output_.Contains(
        "RedisMonitor: VirusCacheRedis \"redis.test\" is no address (neither host:port nor a "
        "socket path), the virus cache is not shared");
  }));
  ExpectRequestsGoOn("wrong", 2);
  EXPECT_FALSE(SharedVirusCacheReachable());
}

}  // namespace
