/*
 * Answers a host's request for figures by building the whole record in a local variable and
 * copying it out only once everything has succeeded. FillStatistics checks the caller's size,
 * reads the counters, the shared cache counters and the clamd figures once each, and hands them to
 * the helpers that fill the record. The helpers need a record that starts as zeros, since one
 * field is summed in place and others are set only in some modes.
 */
#include "filter/entry/statistics_export.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "filter/cache/virus_cache.h"
#include "filter/clamd/clamd_pool.h"
#include "filter/core/filter_counters.h"
#include "filter/core/response_buffer.h"
#include "filter/core/settings.h"
#include "filter/redis/shared_virus_cache.h"
#include "filter/scan/engine_library.h"
#include "filter/worker/working_queue.h"
#include "platform/last_error.h"

// FillScans writes one slot per reason and per bound with no range check, so a list that outgrows
// the record's limits must stop the build.
static_assert(kScanFailureReasons.size() <= TORVANE_MAX_FAILURE_REASONS);
static_assert(kScanTimeBounds.size() <= TORVANE_MAX_SCAN_TIME_BUCKETS);

namespace {

// N comes from the array itself; a longer text is cut and still terminated: with N = 8,
// "abcdefghij" becomes "abcdefg".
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
    // A bucket past the last bound has no slot and goes only into the total: with two bounds and
    // buckets 4, 3, 2 the counts are 4 and 7, the total 9.
    if (i < kScanTimeBounds.size()) {
      s->rgScanTimeBounds[i] = kScanTimeBounds[i];
      s->rgScanTimeCounts[i] = scans;
    }
  }
  s->ullScanTimeCount = scans;
  s->dScanTimeSeconds = static_cast<double>(c.qwScanMicroseconds) / 1e6;
}

// Whether a scan can go to clamd: in command-line mode with ClamdAddress, a server of it
// is up; true without ClamdAddress.
bool ClamdCanScan(bool library, const std::vector<ClamdServerFigures>& servers) {
  if (library || CurrentSettings()->ClamdAddress.empty()) return true;
  // With an address set but no servers in the list, the answer is false.
  for (const ClamdServerFigures& server : servers) {
    if (server.bUp) return true;
  }
  return false;
}

void FillEngine(const CounterSnapshot& c, const std::vector<ClamdServerFigures>& servers,
                TORVANE_STATISTICS* s) {
  // Read once, so that the mode, the readiness and the engine fields below agree with each other.
  const bool library = UseClamAVLibrary.load();
  const bool engine = pEngine.load() != nullptr;
  s->dwScanMode = library ? TORVANE_SCAN_MODE_LIBRARY : TORVANE_SCAN_MODE_COMMAND_LINE;
  const bool ready = c.bRunning && (!library || (engine && !bEngineReload.load())) &&
                     ClamdCanScan(library, servers);
  s->fEngineReady = ready ? TRUE : FALSE;
  const EngineLoadFigures& loads = c.loads;
  s->dwLoadFailuresInARow = loads.dwLoadFailuresInARow;
  // Two failed loads in a row still count as healthy, the third does not; a filter that is not
  // ready is never healthy.
  s->fHealthy = ready && loads.dwLoadFailuresInARow < kFailedLoadsUnhealthy ? TRUE : FALSE;
  // Without a loaded engine these fields stay zero, while the version text below needs library
  // mode alone.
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

void FillScaleOut(const SharedCacheCounters& shared, const std::vector<ClamdServerFigures>& servers,
                  TORVANE_STATISTICS* s) {
  s->fSharedCacheReachable = SharedVirusCacheReachable() ? TRUE : FALSE;
  s->ullSharedCacheLookups = shared.qwLookups;
  s->ullSharedCacheHits = shared.qwHits;
  s->ullSharedCacheErrors = shared.qwErrors;
  s->ullSharedCacheSkipped = shared.qwSkipped;
  s->ullSharedCacheOutages = shared.qwOutages;
  s->ullSharedCacheWritten = shared.qwWritten;
  s->ullSharedCacheDropped = shared.qwDropped;
  s->dwClamdServers =
      static_cast<DWORD>(std::min<size_t>(servers.size(), TORVANE_MAX_CLAMD_SERVERS));
  // Servers beyond the record's limit are left out here, though ClamdCanScan looks at the full
  // list.
  for (DWORD i = 0; i < s->dwClamdServers; i++) {
    TORVANE_CLAMD_SERVER& server = s->rgClamdServers[i];
    CopyName(server.szAddress, servers[i].szAddress);
    server.fUp = servers[i].bUp ? TRUE : FALSE;
    server.ullScans = servers[i].qwScans;
    server.ullFailures = servers[i].qwFailures;
    server.ullFailovers = servers[i].qwFailovers;
  }
}

}  // namespace

BOOL FillStatistics(TORVANE_STATISTICS* pStatistics) {
  // The caller must set cbSize before the call; it also limits how much is copied back.
  if (pStatistics == nullptr || pStatistics->cbSize < TORVANE_STATISTICS_V1_SIZE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  TORVANE_STATISTICS s{};
  try {
    const CounterSnapshot c = ReadCounters();
    const SharedCacheCounters shared = ReadSharedCacheCounters();
    const std::vector<ClamdServerFigures> servers = ReadClamdFigures();
    // The final copy overwrites the caller's cbSize too, so its own value is put back.
    s.cbSize = pStatistics->cbSize;
    s.dwVersion = TORVANE_STATISTICS_VERSION;
    FillScans(c, &s);
    // A detection comes from a scan or from either cache: 5 infected scans, 3 local hits and 2
    // shared hits make 10.
    s.ullDetections = c.qwScansInfected + c.qwCacheHits + shared.qwHits;
    s.ullDetectionsLost = lLostDetections.load();
    s.ullCacheLookups = c.qwCacheLookups;
    s.ullCacheHits = c.qwCacheHits;
    s.ullCacheEntries = static_cast<uint64_t>(VirusCacheEntryCount());
    // A negative count is raised to 0 first, as the unsigned cast would turn -1 into a huge
    // number.
    s.ullHeldResponses = static_cast<uint64_t>(std::max<int32_t>(lReservedBlocks.load(), 0));
    s.ullHeldBytes = static_cast<uint64_t>(std::max<int64_t>(c.llHeldBytes, 0));
    FillEngine(c, servers, &s);
    FillScaleOut(shared, servers, &s);
  } catch (...) {
    // Nothing may leave through the C interface.
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    // The caller's record is still untouched at this point.
    return FALSE;
  }
  // A caller of an older version gets the fields it knows, and no byte beyond its record.
  std::memcpy(pStatistics, &s, std::min<size_t>(pStatistics->cbSize, sizeof s));
  return TRUE;
}
