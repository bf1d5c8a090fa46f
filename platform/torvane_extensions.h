// Torvane's optional exports beside the ISAPI entry points. A host that knows them looks
// them up in the module with dlsym; a host that does not never calls them, and the
// filter works the same. Only plain C types cross: fixed-size records whose layout
// never changes within a version, texts as NUL-terminated char arrays, results as
// numbers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/isapi.h"

// ---- TorvaneGetStatistics: the filter's figures, for a host's metrics and health check.

constexpr DWORD TORVANE_STATISTICS_VERSION = 2;
constexpr DWORD TORVANE_NAME_LENGTH = 32;
constexpr DWORD TORVANE_MAX_FAILURE_REASONS = 32;
constexpr DWORD TORVANE_MAX_SCAN_TIME_BUCKETS = 16;
constexpr DWORD TORVANE_ADDRESS_LENGTH = 128;
constexpr DWORD TORVANE_MAX_CLAMD_SERVERS = 8;

constexpr DWORD TORVANE_SCAN_MODE_COMMAND_LINE = 0;  // clamdscan runs for every scan
constexpr DWORD TORVANE_SCAN_MODE_LIBRARY = 1;       // the engine scans in-process

struct TORVANE_NAMED_COUNT {
  char szName[TORVANE_NAME_LENGTH];
  uint64_t ullCount;
};

// One clamd server of ClamdAddress (version 2).
struct TORVANE_CLAMD_SERVER {
  char szAddress[TORVANE_ADDRESS_LENGTH];  // as ClamdAddress names it
  BOOL fUp;                                // gauge: it took its last connection or PING
  DWORD dwReserved;
  uint64_t ullScans;      // scans it answered (counter)
  uint64_t ullFailures;   // scans that failed on it after it took the connection (counter)
  uint64_t ullFailovers;  // scans that went on to the next server, it being down (counter)
};

// Counters count from the module's load; gauges tell how things stand now. Later versions
// only append fields: a caller reads the fields of the version it knows, up to cbSize.
struct TORVANE_STATISTICS {
  DWORD cbSize;     // in: the size of the record the caller passes
  DWORD dwVersion;  // out: TORVANE_STATISTICS_VERSION of the filter

  // Scans that came to a verdict, by verdict (counters).
  uint64_t ullScansClean;
  uint64_t ullScansInfected;
  // Responses that were to be scanned and went unscanned (delivered or refused as
  // OnScanFailure says), in all and by reason: the names of "Torvane.NotScanned.<reason>".
  uint64_t ullScansFailed;
  DWORD dwFailureReasons;  // entries used in rgFailures, every reason listed
  DWORD dwReserved0;
  TORVANE_NAMED_COUNT rgFailures[TORVANE_MAX_FAILURE_REASONS];

  // Refusals of infected content, by a scan or from the virus cache, and detections lost
  // to the statistics and the cache because the working queue was full (counters).
  uint64_t ullDetections;
  uint64_t ullDetectionsLost;
  // Lookups of request URLs in the virus cache and those that found it (counters), and
  // the URLs the cache holds now (gauge).
  uint64_t ullCacheLookups;
  uint64_t ullCacheHits;
  uint64_t ullCacheEntries;

  // The time of each scan, from the complete scan file to the verdict, as a histogram:
  // rgScanTimeCounts[i] scans took at most rgScanTimeBounds[i] seconds (cumulative, as
  // Prometheus buckets are); ullScanTimeCount is every scan (the +Inf bucket) and
  // dScanTimeSeconds their sum.
  DWORD dwScanTimeBuckets;
  DWORD dwReserved1;
  double rgScanTimeBounds[TORVANE_MAX_SCAN_TIME_BUCKETS];
  uint64_t rgScanTimeCounts[TORVANE_MAX_SCAN_TIME_BUCKETS];
  uint64_t ullScanTimeCount;
  double dScanTimeSeconds;

  // Responses held back now and the bytes of memory they hold (gauges).
  uint64_t ullHeldResponses;
  uint64_t ullHeldBytes;

  // The engine (gauges, but for the load counters).
  DWORD dwScanMode;              // TORVANE_SCAN_MODE_*
  BOOL fEngineReady;             // scans can be made: an engine is loaded (library mode),
                                 // or the filter is started (command-line mode)
  BOOL fHealthy;                 // ready, and the last loads did not keep failing
  DWORD dwLoadFailuresInARow;    // failed loads since the last one that built an engine
  uint64_t ullEngineSignatures;  // signatures of the engine in use; 0 without one
  int32_t iMainVersion;          // versions of the main and daily database it was built from
  int32_t iDailyVersion;
  char szEngineVersion[TORVANE_NAME_LENGTH];  // the engine library's version text
  int64_t llLastLoadTime;                     // seconds since 1970 of the last load that built an
                                              // engine (the start's or a reload); 0: none yet
  DWORD dwLastLoadMilliseconds;               // how long that load took
  DWORD dwReserved2;
  uint64_t ullLoads;         // loads that built an engine (counter)
  uint64_t ullLoadFailures;  // loads that failed (counter)

  // Version 2: the virus cache shared through Redis (VirusCacheRedis), and the clamd
  // servers of ClamdAddress.
  BOOL fSharedCacheReachable;      // Redis answers now; FALSE without VirusCacheRedis (gauge)
  DWORD dwClamdServers;            // entries used in rgClamdServers, in ClamdAddress's order
  uint64_t ullSharedCacheLookups;  // lookups made, and those that found the URL (counters)
  uint64_t ullSharedCacheHits;
  uint64_t ullSharedCacheErrors;   // lookups and writes that failed or timed out (counter)
  uint64_t ullSharedCacheSkipped;  // lookups not made: Redis not known to answer, or no
                                   // connection free in time (counter)
  uint64_t ullSharedCacheOutages;  // outages begun (counter)
  uint64_t ullSharedCacheWritten;  // records written, and dropped after waiting too long
  uint64_t ullSharedCacheDropped;  // for Redis (counters)
  TORVANE_CLAMD_SERVER rgClamdServers[TORVANE_MAX_CLAMD_SERVERS];
};
static_assert(offsetof(TORVANE_STATISTICS, rgFailures) == 40);
static_assert(offsetof(TORVANE_STATISTICS, ullDetections) == 1320);
static_assert(offsetof(TORVANE_STATISTICS, dwScanMode) == 1656);
// The fields of version 1 end here.
constexpr DWORD TORVANE_STATISTICS_V1_SIZE = 1752;
static_assert(offsetof(TORVANE_STATISTICS, fSharedCacheReachable) == TORVANE_STATISTICS_V1_SIZE);
static_assert(offsetof(TORVANE_STATISTICS, rgClamdServers) == 1816);
static_assert(sizeof(TORVANE_STATISTICS) == 3096);

// Fills *pStatistics up to its cbSize (the fields of the versions it holds) and sets
// dwVersion; callable from any thread at any time, also before GetFilterVersion and after
// TerminateFilter. FALSE with the last error ERROR_INVALID_PARAMETER for a null record or
// a cbSize below the fields of version 1 (TORVANE_STATISTICS_V1_SIZE).
using PFN_TorvaneGetStatistics = BOOL (*)(TORVANE_STATISTICS* pStatistics);
constexpr char TORVANE_GET_STATISTICS[] = "TorvaneGetStatistics";

// ---- TorvaneCheckConfiguration: the settings as the filter's start would read them, and
// every problem with them, for a host's check of its configuration.

constexpr DWORD TORVANE_CHECK_VALUE = 0;    // pszName a setting, pszText its effective value
constexpr DWORD TORVANE_CHECK_PROBLEM = 1;  // pszName the setting ("registry" for the
                                            // registry file), pszText what is wrong

using PFN_TorvaneCheckReport = void (*)(void* pvContext, DWORD dwKind, LPCSTR pszName,
                                        LPCSTR pszText);
// Reads the settings as GetFilterVersion does, and looks at the folders and files they
// name, without starting a thread, writing a log line or changing the settings of a
// filter that runs in the same process. Calls pfnReport once per setting of the table of
// settings (common/settings_table.h), in its order, then once per problem. Returns the number of
// problems (0: none), or -1 with the last error ERROR_INVALID_PARAMETER when pfnReport is null.
using PFN_TorvaneCheckConfiguration = int32_t (*)(PFN_TorvaneCheckReport pfnReport,
                                                  void* pvContext);
constexpr char TORVANE_CHECK_CONFIGURATION[] = "TorvaneCheckConfiguration";

// ---- TorvaneReloadConfiguration: what a request for the maintenance URL
// "Torvane.reload.config" does, without a request, for a host told to reload (SIGHUP).

// Reads the settings again and reloads the URI exception list. FALSE with the last error
// ERROR_INVALID_FUNCTION when the filter is not started (before GetFilterVersion, after
// TerminateFilter).
using PFN_TorvaneReloadConfiguration = BOOL (*)();
constexpr char TORVANE_RELOAD_CONFIGURATION[] = "TorvaneReloadConfiguration";
