// How the library mode sets up the engine: the limits made on each engine before it
// is compiled, and the options of every scan (the scan-time benchmark uses the same).
#pragma once

#include <clamav.h>

#include <cstdint>

#include "filter/scan/limit_alert.h"

struct EngineLimit {
  enum cl_engine_field field;
  long long value;
};

// In the order they are set. The two size limits are the least the engine is given: they
// follow MaxSizeForScanning (EngineSizeLimit).
inline constexpr EngineLimit kEngineLimits[] = {
    {CL_ENGINE_MAX_SCANSIZE, 0},
    {CL_ENGINE_MAX_FILESIZE, 10485760},
    {CL_ENGINE_MAX_RECURSION, 5},
    {CL_ENGINE_MAX_FILES, 1000},
};

// The value the table sets for field; 0 (no limit) when it sets none.
constexpr long long EngineLimitValue(enum cl_engine_field field) {
  for (const EngineLimit& limit : kEngineLimits) {
    if (limit.field == field) return limit.value;
  }
  return 0;
}

// The largest file size limit the engine takes: it cuts larger values down to this.
inline constexpr long long kLargestEngineFileSize = 2147483645;

// The engine's value for a size limit (CL_ENGINE_MAX_FILESIZE, CL_ENGINE_MAX_SCANSIZE)
// under MaxSizeForScanning: at least what the table sets, so that a body the filter
// holds is scanned whole; 0, which means no limit, stays.
constexpr long long EngineSizeLimit(enum cl_engine_field field, uint32_t maxSizeForScanning) {
  const long long least = EngineLimitValue(field);
  if (least == 0) return 0;
  long long limit = least > maxSizeForScanning ? least : maxSizeForScanning;
  if (field == CL_ENGINE_MAX_FILESIZE && limit > kLargestEngineFileSize) {
    limit = kLargestEngineFileSize;
  }
  return limit;
}

// The engine's time limit of one scan for MaxScanTime seconds (0: none).
inline uint32_t ScanTimeLimitMilliseconds(uint32_t seconds) {
  return seconds > UINT32_MAX / 1000 ? UINT32_MAX : seconds * 1000;
}

// With CL_SCAN_HEURISTIC_EXCEEDS_MAX a scan that reached a limit says so by a limit alert
// (filter/scan/limit_alert.h) instead of answering "clean"; a real detection still takes
// precedence.
inline cl_scan_options LibraryScanOptions() {
  cl_scan_options options{};
  options.general = CL_SCAN_GENERAL_HEURISTICS;
  options.parse = CL_SCAN_PARSE_ARCHIVE | CL_SCAN_PARSE_ELF | CL_SCAN_PARSE_MAIL |
                  CL_SCAN_PARSE_OLE2 | CL_SCAN_PARSE_HTML | CL_SCAN_PARSE_PE;
  options.heuristic = CL_SCAN_HEURISTIC_EXCEEDS_MAX;
  return options;
}
