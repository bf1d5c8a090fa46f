/*
 * Uses a Redis server as a second store of virus detections that requests can do without.
 * LookupSharedVirusCache asks Redis directly under the lookup time-out and treats a failure as a
 * miss. ShareDetection only puts a record into gWaiting; FlushSharedDetections later sends the
 * queue in batches, and a batch that fails goes back to the front. Both paths borrow connections
 * from gPool, which StartSharedVirusCache has to start first, as Take returns nothing before that.
 * gWaitingLock guards the queue alone; the counters are atomics.
 */
#include "filter/redis/shared_virus_cache.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "filter/core/debug_msg.h"
#include "filter/core/escape_text.h"
#include "filter/core/never_destroyed.h"
#include "filter/core/settings.h"
#include "filter/redis/redis_pool.h"

namespace {

// Hash fields of a shared entry.
constexpr char kNameField[] = "name";
constexpr char kCountField[] = "count";
constexpr char kTimeField[] = "time";
// Records written in one exchange, and the time one flush may take at most.
constexpr size_t kSharesPerExchange = 500;
constexpr std::chrono::milliseconds kFlushBudget{1000};

NeverDestroyed<RedisPool> gPoolObject;
RedisPool& gPool = gPoolObject.Get();

struct WaitingShare {
  std::string szKey;  // with the prefix
  std::string szVirusName;
  int64_t lTime = 0;
};
std::mutex gWaitingLock;  // the waiting records; never held while a connection waits
std::deque<WaitingShare> gWaiting;

std::atomic<uint64_t> gLookups{0};
std::atomic<uint64_t> gHits{0};
std::atomic<uint64_t> gErrors{0};
std::atomic<uint64_t> gSkipped{0};
std::atomic<uint64_t> gWritten{0};
std::atomic<uint64_t> gDropped{0};

void Count(std::atomic<uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

SocketDeadline After(uint32_t milliseconds) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
}

// One record as a transaction: the name only when the entry is new (as the local
// cache keeps the first name), one more in the count, the newest time, the expiry.
void AppendWrite(const WaitingShare& share, uint32_t maxAge, std::vector<RedisCommand>* out) {
  // Redis queues the commands until EXEC and then runs them together, so no other client sees an
  // entry with a count but no name. EXPIRE restarts the lifetime at each new detection.
  out->push_back({"MULTI"});
  out->push_back({"HSETNX", share.szKey, kNameField, share.szVirusName});
  out->push_back({"HINCRBY", share.szKey, kCountField, "1"});
  out->push_back({"HSET", share.szKey, kTimeField, std::to_string(share.lTime)});
  out->push_back({"EXPIRE", share.szKey, std::to_string(maxAge)});
  out->push_back({"EXEC"});
}

// Has to match the number of commands AppendWrite adds, because AllWritten finds the EXEC replies
// by it: for two records they are replies 5 and 11, counted from 0.
constexpr size_t kCommandsPerWrite = 6;

// Every transaction ran: each EXEC answered with its commands' replies.
bool AllWritten(const std::vector<RedisReply>& replies, std::string* why) {
  for (size_t at = kCommandsPerWrite - 1; at < replies.size(); at += kCommandsPerWrite) {
    const redisReply* exec = replies[at].get();
    if (exec->type == REDIS_REPLY_ARRAY) continue;
    *why = exec->type == REDIS_REPLY_ERROR ? std::string("EXEC answered: ") + exec->str
                                           : "a transaction did not run";
    return false;
  }
  return true;
}

// Writes up to kSharesPerExchange waiting records; false when nothing more can go now.
bool FlushSome(const Settings& settings) {
  std::vector<WaitingShare> batch;
  {
    // The batch leaves the queue under the lock and is sent without it, so ShareDetection does not
    // wait for the network. A full batch of 500 records makes 3000 commands.
    std::lock_guard lock(gWaitingLock);
    while (!gWaiting.empty() && batch.size() < kSharesPerExchange) {
      batch.push_back(std::move(gWaiting.front()));
      gWaiting.pop_front();
    }
  }
  if (batch.empty()) return false;
  const SocketDeadline deadline = After(settings.VirusCacheRedisConnectTimeout);
  RedisLease lease = gPool.Take(deadline);
  bool written = false;
  if (lease) {
    std::vector<RedisCommand> commands;
    commands.reserve(batch.size() * kCommandsPerWrite);
    for (const WaitingShare& share : batch) AppendWrite(share, settings.MaxCacheAge, &commands);
    std::vector<RedisReply> replies;
    std::string why;
    if (lease->Exchange(commands, &replies, deadline, &why) && AllWritten(replies, &why)) {
      written = true;
      gWritten.fetch_add(batch.size(), std::memory_order_relaxed);
    } else {
      Count(gErrors);
      DebugMsg("FlushSharedDetections: %zu records not written to Redis (%s), they wait",
               batch.size(), why.c_str());
      lease.Failed(why);
    }
  }
  if (written) return true;
  // Back at the front, in their order, for the next flush.
  std::lock_guard lock(gWaitingLock);
  // Records that ShareDetection added meanwhile stay behind: with A and B in the batch and C new,
  // the queue is A, B, C.
  gWaiting.insert(gWaiting.begin(), std::make_move_iterator(batch.begin()),
                  std::make_move_iterator(batch.end()));
  return false;
}

}  // namespace

void StartSharedVirusCache() { gPool.Start(); }

void StopSharedVirusCache() {
  // The last flush has to come before this: once the pool is stopped, FlushSome gets no
  // connection, and what still waits is discarded below.
  gPool.Stop();
  std::lock_guard lock(gWaitingLock);
  if (!gWaiting.empty()) {
    DebugMsg("TerminateFilter: %zu records were not written to Redis, they are lost",
             gWaiting.size());
    gWaiting.clear();
  }
}

bool LookupSharedVirusCache(const std::string& key, std::string* virusName) {
  const auto settings = CurrentSettings();
  if (settings->VirusCacheRedis.empty()) return false;
  const SocketDeadline deadline = After(settings->VirusCacheRedisLookupTimeout);
  // The wait for a connection uses up the same time-out as the answer: of 50 ms, 30 spent waiting
  // leave 20 for the exchange.
  RedisLease lease = gPool.Take(deadline);
  if (!lease) {
    Count(gSkipped);
    return false;
  }
  Count(gLookups);
  std::vector<RedisReply> replies;
  std::string why;
  if (!lease->Exchange({{"HGET", settings->VirusCacheRedisPrefix + key, kNameField}}, &replies,
                       deadline, &why)) {
    Count(gErrors);
    lease.Failed(why);
    return false;
  }
  const redisReply* reply = replies.front().get();
  // A key or field that is not there answers with nil, an ordinary miss. An error reply is a miss
  // too, but the lease is not failed: the reply was read in full and the connection stays usable.
  if (reply->type != REDIS_REPLY_STRING || reply->len == 0) {
    if (reply->type == REDIS_REPLY_ERROR && DebugOn()) {
      DebugMsg("OnPreProcHeaders: the shared virus cache answered: %s", reply->str);
    }
    return false;
  }
  Count(gHits);
  *virusName = VirusNameFromOutside(std::string_view(reply->str, reply->len));
  return true;
}

void ShareDetection(const DetectionRecord& record) {
  const auto settings = CurrentSettings();
  // An entry that expired at once would only cost the server a write.
  if (settings->VirusCacheRedis.empty() || settings->MaxCacheAge == 0) return;
  std::lock_guard lock(gWaitingLock);
  if (gWaiting.size() >= kMaxWaitingShares) {
    gWaiting.pop_front();
    const uint64_t dropped = gDropped.fetch_add(1, std::memory_order_relaxed) + 1;
    // Logs the 1st drop and then the 1000th, 2000th and so on, so a long outage does not fill the
    // log.
    if (dropped == 1 || dropped % 1000 == 0) {
      DebugMsg(
          "WorkingThread: %zu records wait for Redis; the oldest is dropped (%llu since the "
          "start)",
          kMaxWaitingShares, static_cast<unsigned long long>(dropped));
    }
  }
  // The prefix is fixed here, so a record queued before a settings change is still written under
  // the old prefix.
  gWaiting.push_back(
      {settings->VirusCacheRedisPrefix + record.szURI, record.szVirusName, record.lTime});
}

void FlushSharedDetections() {
  const auto settings = CurrentSettings();
  if (settings->VirusCacheRedis.empty()) {
    std::lock_guard lock(gWaitingLock);
    gWaiting.clear();
    return;
  }
  // The budget is checked between exchanges only, so the last one may run past it, up to its own
  // deadline.
  const auto end = std::chrono::steady_clock::now() + kFlushBudget;
  while (std::chrono::steady_clock::now() < end && FlushSome(*settings)) {
  }
}

// The counters are read one after the other while other threads may raise them, so the values need
// not belong to the same instant.
SharedCacheCounters ReadSharedCacheCounters() {
  SharedCacheCounters counters;
  counters.qwLookups = gLookups.load(std::memory_order_relaxed);
  counters.qwHits = gHits.load(std::memory_order_relaxed);
  counters.qwErrors = gErrors.load(std::memory_order_relaxed);
  counters.qwSkipped = gSkipped.load(std::memory_order_relaxed);
  counters.qwOutages = gPool.Outages();
  counters.qwWritten = gWritten.load(std::memory_order_relaxed);
  counters.qwDropped = gDropped.load(std::memory_order_relaxed);
  return counters;
}

bool SharedVirusCacheReachable() { return gPool.Reachable(); }
