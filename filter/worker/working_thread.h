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
// One tick's records: takes up to kMaxRecordsPerTick records from the working
// queue, writes their statistics lines, merges them into the cache and saves it
// after each. Returns the number handled.
int HandleQueuedRecords();
