// The working thread: detections into the cache and statistics, engine reloads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

// Set to 1 at shutdown; the working thread polls it once per tick.
extern std::atomic<uint32_t> bStopWorkingThread;

// Thread routine, created by GetFilterVersion; runs body runs until
// bStopWorkingThread is set.
void WorkingThreadFunc();
// One body run.
void WorkingThread();

// Records taken from the working queue under one hold of its lock.
inline constexpr size_t kRecordBatch = 1000;
// The shortest time between two saves of the cache file while the filter runs.
inline constexpr std::chrono::seconds kCacheSaveInterval{5};
// How long a stop writes what is still queued, at most.
inline constexpr std::chrono::milliseconds kStopWriteTime{5000};

// One pass of the cache work: takes the records queued when it starts, kRecordBatch at a
// time under one hold of the queue's lock and written without it (each batch's
// statistics lines, then its merges into the cache), until the queue is empty or the
// deadline has passed; then drops the entries older than MaxCacheAge and the least
// recently requested beyond MaxCacheEntries. Saves nothing. Returns the number of
// records handled.
int HandleQueuedRecords(
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
// At stop, once the working thread has ended (or its wait has timed out): writes the
// records still queued, for at most kStopWriteTime; what is left is logged (always,
// with its count) and dropped. Returns the number of records dropped.
size_t WriteQueuedRecordsAtStop();
