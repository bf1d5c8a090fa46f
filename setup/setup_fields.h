// The values the setup dialog edits, one per setting of the table that the dialog shows,
// how they are read from the configuration key at start-up and how Save writes them back.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/settings_table.h"

// The parent of the configuration key and the key's own name, for deleting it.
inline constexpr const char kVendorKey[] = "SOFTWARE\\Brindlecote\\";
inline constexpr const char kProductSubkey[] = "Torvane";

// One value per setting, as the controls show it: a text, a switch's or choice's word, or
// a number. A new setting needs nothing here.
class SetupFields {
 public:
  // Every value as the dialog shows it when nothing is stored.
  SetupFields();

  // A setting of any kind but Number (a switch or a choice: its word).
  std::string& Text(SettingRef setting) { return texts_[setting.Index()]; }
  const std::string& Text(SettingRef setting) const { return texts_[setting.Index()]; }
  uint32_t& Number(SettingRef setting) { return numbers_[setting.Index()]; }
  uint32_t Number(SettingRef setting) const { return numbers_[setting.Index()]; }

 private:
  std::array<std::string, kSettingCount> texts_;
  std::array<uint32_t, kSettingCount> numbers_{};
};

// Step and inclusive range of a spin button.
struct SpinRange {
  uint32_t dwStep;
  uint32_t dwMin;
  uint32_t dwMax;
};
inline constexpr SpinRange kMaxSaveQueueProcessingRange{
    100, SettingNamed("MaxSaveQueueProcessing").dwMin,
    SettingNamed("MaxSaveQueueProcessing").dwMax};
inline constexpr SpinRange kReloadIntervalRange{3600, 3600, 86400};
// Up to the largest file the engine scans whole.
inline constexpr SpinRange kMaxSizeForScanningRange{524288, 524288, 2147483648u - 524288};
inline constexpr SpinRange kMaxScanTimeRange{10, 0, 3600};
inline constexpr SpinRange kTrickleAfterRange{5, 0, 600};

// The entries of the TTL list, in order, and the text beside it.
inline constexpr const char* kCacheAgeEntries[] = {"7200",    "14400",    "86400",    "604800",
                                                   "4233600", "18144000", "220752000"};
inline constexpr const char kCacheAgeLegend[] =
    "7200 = 2h, 14400 = 4h, \r\n86400 = 24h, 604800 = 1 week, 4233600 = 7 weeks, "
    "18144000 = 30 weeks, 220752000 = 7 years";

// Reads the configuration key with the filter's checks (a value of another type, or a
// text of more than 255 characters, counts as absent); what is absent keeps its default.
SetupFields ReadSetupFields();
// Writes every value the dialog shows to the configuration key, in the table's order;
// results ignored.
void WriteSetupFields(const SetupFields& fields);

// "%d h" of seconds / 3600, and "%.1f MB" of bytes / 1048576.
std::string FormatReloadInterval(uint32_t dwSeconds);
std::string FormatScanningSize(uint32_t dwBytes);
// "no limit" for 0, else minutes and seconds: "45 s", "1 min", "1 min 30 s".
std::string FormatScanTime(uint32_t dwSeconds);
// "held whole" for 0, else as FormatScanTime.
std::string FormatTrickleAfter(uint32_t dwSeconds);

// The first TTL entry that begins with text, or -1.
int FindCacheAgeEntry(std::string_view text);

// One click on a spin arrow (direction +1 or -1): the stepped value is stored only
// when it lies within the range. Returns whether it was.
bool StepValue(uint32_t* value, int direction, const SpinRange& range);
