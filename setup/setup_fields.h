// The values the setup dialog edits, how they are read from the configuration key
// at start-up and how Save writes them back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The parent of the configuration key and the key's own name, for deleting it.
inline constexpr const char kVendorKey[] = "SOFTWARE\\Brindlecote\\";
inline constexpr const char kProductSubkey[] = "Torvane";

// One field per control of the dialog, as the controls show them.
struct SetupFields {
  bool bDebug = false;
  std::string szDebugFilename;
  bool bThreadDebug = false;
  std::string szSessionDebugForIP;
  uint32_t dwMaxSaveQueueProcessing = 1000;
  uint32_t dwReloadInterval = 14400;
  uint32_t dwMaxSizeForScanning = 2097152;
  std::string szAccessForbiddenPageTemplateFilename;
  std::string szStatisticDirectory;
  std::string szURIexceptionFilename;
  std::string szVirusCacheFilename;
  std::string szMaxCacheAge = "14400";  // the selected TTL entry, else the stored number
  std::string szClamAVDirectory;
  std::string szClamAVDBDirectory;
  std::string szClamAVTempDirectory;
  std::string szClamAVScanDirectory;
  std::string szReloadIntervalText = "n/a";
  std::string szMaxSizeText = "n/a";
  bool bRefuseOnScanFailure = false;  // OnScanFailure "refuse" (else "deliver")
  std::string szMaintenanceFromIP;
  bool bConcurrentDatabaseReload = true;  // ConcurrentDatabaseReload "on" (else "off")
  bool bWholeRangeRequests = true;        // RangeRequests "whole" (else "pass")
  uint32_t dwMaxScanTime = 60;
  std::string szScanTimeText = "n/a";
};

// Step and inclusive range of a spin button.
struct SpinRange {
  uint32_t dwStep;
  uint32_t dwMin;
  uint32_t dwMax;
};
inline constexpr SpinRange kMaxSaveQueueProcessingRange{100, 100, 86400};
inline constexpr SpinRange kReloadIntervalRange{3600, 3600, 86400};
inline constexpr SpinRange kMaxSizeForScanningRange{524288, 524288, 10485760};
inline constexpr SpinRange kMaxScanTimeRange{10, 0, 3600};

// The entries of the TTL list, in order, and the text beside it.
inline constexpr const char* kCacheAgeEntries[] = {"7200",    "14400",    "86400",    "604800",
                                                   "4233600", "18144000", "220752000"};
inline constexpr const char kCacheAgeLegend[] =
    "7200 = 2h, 14400 = 4h, \r\n86400 = 24h, 604800 = 1 week, 4233600 = 7 weeks, "
    "18144000 = 30 weeks, 220752000 = 7 years";

// Reads the configuration key; what is absent keeps its default.
SetupFields ReadSetupFields();
// Writes every value to the configuration key, in Save's order; results ignored.
void WriteSetupFields(const SetupFields& fields);

// "%d h" of seconds / 3600, and "%.1f MB" of bytes / 1048576.
std::string FormatReloadInterval(uint32_t dwSeconds);
std::string FormatScanningSize(uint32_t dwBytes);
// "no limit" for 0, else minutes and seconds: "45 s", "1 min", "1 min 30 s".
std::string FormatScanTime(uint32_t dwSeconds);
// Formats the three texts from the values.
void FormatValueTexts(SetupFields* fields);

// The first TTL entry that begins with text, or -1.
int FindCacheAgeEntry(std::string_view text);

// One click on a spin arrow (direction +1 or -1): the stepped value is stored only
// when it lies within the range. Returns whether it was.
bool StepValue(uint32_t* value, int direction, const SpinRange& range);
