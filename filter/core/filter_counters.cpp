/*
 * Keeps the process-wide figures in one static object that the counting functions update and
 * ReadCounters copies into a plain snapshot. The per-request figures are independent relaxed
 * atomics, since no other data is published through them. The engine-load figures belong together
 * and include a string, so they are written and copied under a mutex instead.
 */
#include "filter/core/filter_counters.h"

#include <ctime>
#include <mutex>

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

struct Counters {
  std::atomic<uint64_t> scansClean{0};
  std::atomic<uint64_t> scansInfected{0};
  std::array<std::atomic<uint64_t>, kScanFailureReasons.size()> failures{};
  // The two that every request counts, each on a cache line of its own, so that threads
  // counting one do not slow down those counting the other.
  alignas(64) std::atomic<uint64_t> cacheLookups{0};
  // Signed, because pages given up are added as a negative amount.
  alignas(64) std::atomic<int64_t> heldBytes{0};
  alignas(64) std::atomic<uint64_t> cacheHits{0};
  // One bucket more than there are bounds: the last takes the times above the highest bound.
  std::array<std::atomic<uint64_t>, kScanTimeBounds.size() + 1> scanTimes{};
  std::atomic<uint64_t> scanMicroseconds{0};
  std::atomic<bool> running{false};
  // Written by the working thread once per load, read by the export.
  std::mutex loadLock;
  EngineLoadFigures loads;
};
Counters gCounters;

// Finds the first bound that is not below the time, so bounds are inclusive: 5 ms falls in bucket
// 0, 30 ms in bucket 3 (above 0.025, within 0.05), and 61 s passes all 13 bounds into bucket 13.
// Each scan lands in exactly one bucket; the counts are not cumulative.
size_t ScanTimeBucket(std::chrono::microseconds elapsed) {
  const double seconds = static_cast<double>(elapsed.count()) / 1e6;
  size_t bucket = 0;
  while (bucket < kScanTimeBounds.size() && seconds > kScanTimeBounds[bucket]) bucket++;
  return bucket;
}

}  // namespace

void CountScanVerdict(ScanVerdict verdict, std::chrono::microseconds elapsed) {
  if (verdict == ScanVerdict::Clean) gCounters.scansClean.fetch_add(1, kRelaxed);
  if (verdict == ScanVerdict::Infected) gCounters.scansInfected.fetch_add(1, kRelaxed);
  gCounters.scanTimes[ScanTimeBucket(elapsed)].fetch_add(1, kRelaxed);
  gCounters.scanMicroseconds.fetch_add(static_cast<uint64_t>(elapsed.count()), kRelaxed);
}

void CountScanFailure(const std::string& reason) {
  // The search stops at the last index without comparing it, so an unlisted reason ends there and
  // the index stays within the array.
  size_t index = 0;
  while (index + 1 < kScanFailureReasons.size() && reason != kScanFailureReasons[index]) index++;
  gCounters.failures[index].fetch_add(1, kRelaxed);
}

void CountCacheLookup(bool found) {
  gCounters.cacheLookups.fetch_add(1, kRelaxed);
  if (found) gCounters.cacheHits.fetch_add(1, kRelaxed);
}

void CountHeldBytes(int64_t bytes) { gCounters.heldBytes.fetch_add(bytes, kRelaxed); }

void CountEngineLoad(int32_t result, uint32_t elapsedMilliseconds, const std::string& version) {
  if (result == 0) return;
  std::lock_guard lock(gCounters.loadLock);
  EngineLoadFigures& loads = gCounters.loads;
  // A failure leaves the time, signatures and version of the last successful load in place; only a
  // success ends the row of failures.
  if (result < 0) {
    loads.qwLoadFailures++;
    loads.dwLoadFailuresInARow++;
    return;
  }
  loads.qwLoads++;
  loads.dwLoadFailuresInARow = 0;
  loads.llLastLoadTime = static_cast<int64_t>(std::time(nullptr));
  loads.dwLastLoadMilliseconds = elapsedMilliseconds;
  loads.qwLoadedSignatures = static_cast<uint64_t>(result);
  loads.szEngineVersion = version;
}

void SetFilterRunning(bool running) { gCounters.running.store(running); }

bool FilterRunning() { return gCounters.running.load(); }

// Each atomic is loaded on its own, so while requests run the figures may stem from slightly
// different moments; only the load figures are copied as one consistent set.
CounterSnapshot ReadCounters() {
  CounterSnapshot s;
  s.qwScansClean = gCounters.scansClean.load(kRelaxed);
  s.qwScansInfected = gCounters.scansInfected.load(kRelaxed);
  for (size_t i = 0; i < s.failures.size(); i++)
    s.failures[i] = gCounters.failures[i].load(kRelaxed);
  s.qwCacheLookups = gCounters.cacheLookups.load(kRelaxed);
  s.qwCacheHits = gCounters.cacheHits.load(kRelaxed);
  for (size_t i = 0; i < s.scanTimes.size(); i++) {
    s.scanTimes[i] = gCounters.scanTimes[i].load(kRelaxed);
  }
  s.qwScanMicroseconds = gCounters.scanMicroseconds.load(kRelaxed);
  s.llHeldBytes = gCounters.heldBytes.load(kRelaxed);
  s.bRunning = gCounters.running.load();
  std::lock_guard lock(gCounters.loadLock);
  s.loads = gCounters.loads;
  return s;
}
