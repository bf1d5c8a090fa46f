// How the library mode sets up the engine: the limits made on each engine before it
// is compiled, and the options of every scan (the scan-time benchmark uses the same).
#pragma once

#include <clamav.h>

struct EngineLimit {
  enum cl_engine_field field;
  long long value;
};

// In the order they are set.
inline constexpr EngineLimit kEngineLimits[] = {
    {CL_ENGINE_MAX_SCANSIZE, 0},
    {CL_ENGINE_MAX_FILESIZE, 10485760},
    {CL_ENGINE_MAX_RECURSION, 5},
    {CL_ENGINE_MAX_FILES, 1000},
};

inline cl_scan_options LibraryScanOptions() {
  cl_scan_options options{};
  options.general = CL_SCAN_GENERAL_HEURISTICS;
  options.parse = CL_SCAN_PARSE_ARCHIVE | CL_SCAN_PARSE_ELF | CL_SCAN_PARSE_MAIL |
                  CL_SCAN_PARSE_OLE2 | CL_SCAN_PARSE_HTML | CL_SCAN_PARSE_PE;
  return options;
}
