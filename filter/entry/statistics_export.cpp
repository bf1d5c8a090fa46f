#include "filter/entry/statistics_export.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "filter/cache/virus_cache.h"
#include "filter/core/filter_counters.h"
#include "filter/core/response_buffer.h"
#include "filter/scan/engine_library.h"
#include "filter/worker/working_queue.h"
#include "platform/last_error.h"

static_assert(kScanFailureReasons.size() <= TORVANE_MAX_FAILURE_REASONS);
static_assert(kScanTimeBounds.size() <= TORVANE_MAX_SCAN_TIME_BUCKETS);

namespace {

template <size_t N>
void CopyName(char (&destination)[N], const std::string& text) {
  std::snprintf(destination, N, "%s", text.c_str());
}

void FillScans(const CounterSnapshot& c, TORVANE_STATISTICS* s) {
  s->ullScansClean = c.qwScansClean;
  s->ullScansInfected = c.qwScansInfected;
  s->dwFailureReasons = static_cast<DWORD>(kScanFailureReasons.size());
  for (size_t i = 0; i < kScanFailureReasons.size(); i++) {
    CopyName(s->rgFailures[i].szName, kScanFailureReasons[i]);
    s->rgFailures[i].ullCount = c.failures[i];
    s->ullScansFailed += c.failures[i];
  }
  // The buckets are counted one each; the histogram's are cumulative, and its count is
  // their sum, so that they always agree.
  s->dwScanTimeBuckets = static_cast<DWORD>(kScanTimeBounds.size());
  uint64_t scans = 0;
  for (size_t i = 0; i < c.scanTimes.size(); i++) {
    scans += c.scanTimes[i];
    if (i < kScanTimeBounds.size()) {
      s->rgScanTimeBounds[i] = kScanTimeBounds[i];
      s->rgScanTimeCounts[i] = scans;
    }
  }
  s->ullScanTimeCount = scans;
  s->dScanTimeSeconds = static_cast<double>(c.qwScanMicroseconds) / 1e6;
}

void FillEngine(const CounterSnapshot& c, TORVANE_STATISTICS* s) {
  const bool library = UseClamAVLibrary.load();
  const bool engine = pEngine.load() != nullptr;
  s->dwScanMode = library ? TORVANE_SCAN_MODE_LIBRARY : TORVANE_SCAN_MODE_COMMAND_LINE;
  const bool ready = c.bRunning && (!library || (engine && !bEngineReload.load()));
  s->fEngineReady = ready ? TRUE : FALSE;
  const EngineLoadFigures& loads = c.loads;
  s->dwLoadFailuresInARow = loads.dwLoadFailuresInARow;
  s->fHealthy = ready && loads.dwLoadFailuresInARow < kFailedLoadsUnhealthy ? TRUE : FALSE;
  if (library && engine) {
    s->ullEngineSignatures = loads.qwLoadedSignatures;
    s->iMainVersion = iMainVersion.load();
    s->iDailyVersion = iDailyVersion.load();
  }
  if (library) CopyName(s->szEngineVersion, loads.szEngineVersion);
  s->llLastLoadTime = loads.llLastLoadTime;
  s->dwLastLoadMilliseconds = loads.dwLastLoadMilliseconds;
  s->ullLoads = loads.qwLoads;
  s->ullLoadFailures = loads.qwLoadFailures;
}

}  // namespace

BOOL FillStatistics(TORVANE_STATISTICS* pStatistics) {
  if (pStatistics == nullptr || pStatistics->cbSize < sizeof(TORVANE_STATISTICS)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  TORVANE_STATISTICS s{};
  try {
    const CounterSnapshot c = ReadCounters();
    s.cbSize = pStatistics->cbSize;
    s.dwVersion = TORVANE_STATISTICS_VERSION;
    FillScans(c, &s);
    s.ullDetections = c.qwScansInfected + c.qwCacheHits;
    s.ullDetectionsLost = lLostDetections.load();
    s.ullCacheLookups = c.qwCacheLookups;
    s.ullCacheHits = c.qwCacheHits;
    s.ullCacheEntries = static_cast<uint64_t>(VirusCacheEntryCount());
    s.ullHeldResponses = static_cast<uint64_t>(std::max<int32_t>(lReservedBlocks.load(), 0));
    s.ullHeldBytes = static_cast<uint64_t>(std::max<int64_t>(c.llHeldBytes, 0));
    FillEngine(c, &s);
  } catch (...) {
    // Nothing may leave through the C interface.
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  std::memcpy(pStatistics, &s, sizeof s);
  return TRUE;
}
