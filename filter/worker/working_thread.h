// The working thread: detections into the cache and statistics, engine reloads.
#pragma once

#include <atomic>
#include <cstdint>

// Set to 1 at shutdown; the working thread polls it once per tick.
extern std::atomic<uint32_t> bStopWorkingThread;

// Thread routine, created by GetFilterVersion; runs body runs until
// bStopWorkingThread is set.
void WorkingThreadFunc();
// One body run.
void WorkingThread();

// Records handled in one tick at most.
inline constexpr int kMaxRecordsPerTick = 99;
// One tick's cache work: takes up to kMaxRecordsPerTick records from the working
// queue, writes their statistics lines and merges them into the cache, drops the
// entries older than MaxCacheAge, and then saves the cache once if it changed.
// Returns the number of records handled.
int HandleQueuedRecords();
