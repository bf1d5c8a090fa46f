// The alerts the engine gives, in both scan modes, for a scan that stopped at one of its
// limits (file size, scan size, recursion, file count, scan time): what lies beyond the
// limit was not scanned.
#pragma once

#include <cstring>

inline constexpr char kLimitAlertPrefix[] = "Heuristics.Limits.Exceeded.";
inline constexpr char kScanTimeAlert[] = "Heuristics.Limits.Exceeded.MaxScanTime";
inline constexpr char kFileSizeAlert[] = "Heuristics.Limits.Exceeded.MaxFileSize";

inline bool IsLimitAlert(const char* name) {
  return name != nullptr &&
         std::strncmp(name, kLimitAlertPrefix, sizeof kLimitAlertPrefix - 1) == 0;
}
