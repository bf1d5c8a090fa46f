// Torvane's own figures, counted where things happen and read together by the statistics
// export. Every count is one relaxed atomic operation: cheap on every request, and exact
// however many threads count at once.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "filter/core/raw_data.h"

// The reasons a response that was to be scanned goes unscanned, as
// "Torvane.NotScanned.<reason>" names them; the last one also counts any reason outside
// the list.
inline constexpr std::array<const char*, 29> kScanFailureReasons = {
    "ScanFileName",       "ScanFileOpen",     "ScanFileWrite",  "DecodedTooLarge",
    "DecodingIncomplete", "UnknownEncoding",  "PartialContent", "ScannerNotStarted",
    "ScannerError",       "ScannerExitCode",  "ScannerKilled",  "ScannerException",
    "NoEngine",           "EngineReloading",  "EngineError",    "EngineException",
    "LimitsExceeded",     "LowMemory",        "InvalidRecord",  "MethodUnreadable",
    "UrlUnreadable",      "ClamdUnreachable", "ClamdDied",      "ClamdTimeout",
    "ClamdStreamLimit",   "ClamdError",       "ClamdAnswer",    "ScanFileRead",
    "NoVerdict"};

// The upper bounds of the scan-time histogram's buckets, in seconds.
inline constexpr std::array<double, 13> kScanTimeBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                           1,     2.5,  5,     10,   30,  60};

// A scan came to its verdict in elapsed: counted by verdict, with its time. A failed
// scan is counted with CountScanFailure.
void CountScanVerdict(ScanVerdict verdict, std::chrono::microseconds elapsed);
// A response that was to be scanned could not be, for reason.
void CountScanFailure(const std::string& reason);
// A lookup in the virus cache, and whether it found the URL.
void CountCacheLookup(bool found);
// Pages of a response buffer committed (positive) or given up (negative), in bytes.
void CountHeldBytes(int64_t bytes);
// An engine load of the working thread: result > 0 built an engine with that many
// signatures in elapsed ms, result < 0 failed, 0 loaded nothing.
void CountEngineLoad(int32_t result, uint32_t elapsedMilliseconds, const std::string& version);
// Whether the filter is started (between GetFilterVersion and TerminateFilter).
void SetFilterRunning(bool running);
bool FilterRunning();

// The working thread's engine loads: the last one that built an engine, and the loads so far.
struct EngineLoadFigures {
  int64_t llLastLoadTime = 0;  // seconds since 1970; 0: none yet
  uint32_t dwLastLoadMilliseconds = 0;
  uint64_t qwLoadedSignatures = 0;
  std::string szEngineVersion;
  uint64_t qwLoads = 0;
  uint64_t qwLoadFailures = 0;
  uint32_t dwLoadFailuresInARow = 0;
};

// The figures as they stand.
struct CounterSnapshot {
  uint64_t qwScansClean = 0;
  uint64_t qwScansInfected = 0;
  std::array<uint64_t, kScanFailureReasons.size()> failures{};  // by kScanFailureReasons
  uint64_t qwCacheLookups = 0;
  uint64_t qwCacheHits = 0;
  std::array<uint64_t, kScanTimeBounds.size() + 1> scanTimes{};  // per bucket, the last: above
  uint64_t qwScanMicroseconds = 0;
  int64_t llHeldBytes = 0;
  bool bRunning = false;
  EngineLoadFigures loads;
};
CounterSnapshot ReadCounters();
