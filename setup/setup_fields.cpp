/*
 * Moves the dialog's values between the configuration key and a SetupFields, and does the
 * arithmetic for its unit texts, TTL list and spin buttons. The table kSettings drives reading and
 * writing alike: a row's kind selects number or text, and bInDialog decides whether it takes part.
 * Reading starts from the constructor's defaults and replaces only what is stored and accepted.
 */
#include "setup/setup_fields.h"

#include <cstdio>

#include "common/registry.h"
#include "common/stored_settings.h"

namespace {

// With nothing stored the dialog shows a reload every 4 hours; the filter's own default
// (43200 seconds) is 12 hours.
constexpr uint32_t kShownReloadInterval = 14400;

// What the dialog shows of one stored setting: a text as stored, a switch or choice as
// the filter reads it, a number as stored unless it lies outside a range whose numbers
// count as absent.
void ReadSetupField(const StoredSettings& stored, const SettingRow& row, SetupFields* fields) {
  std::string text;
  switch (row.eKind) {
    case SettingKind::Number: {
      uint32_t number = 0;
      // An out-of-range number is shown as stored if the row's rule is Nearest; otherwise the
      // default already in fields stays.
      if (stored.Number(row, &number) == ValueRead::kRead &&
          (InRange(row, number) || row.eOutOfRange == OutOfRange::Nearest)) {
        fields->Number(row) = number;
      }
      return;
    }
    case SettingKind::Switch:
    case SettingKind::Choice: {
      const bool present = stored.Text(row, &text) == ValueRead::kRead;
      // A null pointer tells WordIndex that no text could be read.
      fields->Text(row) = row.aWords[WordIndex(row, present ? &text : nullptr)];
      return;
    }
    default:
      if (stored.Text(row, &text) == ValueRead::kRead) fields->Text(row) = text;
      return;
  }
}

bool IsStored(const StoredSettings& stored, SettingRef setting) {
  std::string text;
  return stored.Text(*setting, &text) == ValueRead::kRead;
}

}  // namespace

SetupFields::SetupFields() {
  for (const SettingRow& row : kSettings) {
    if (row.eKind == SettingKind::Number) {
      Number(row) = row.dwDefault;
    } else if (row.eKind == SettingKind::Switch || row.eKind == SettingKind::Choice) {
      Text(row) = row.aWords[0];
    }
  }
  // Must follow the loop, which would otherwise put the table's default back.
  Number("ReloadInterval") = kShownReloadInterval;
}

SetupFields ReadSetupFields() {
  SetupFields fields;
  const StoredSettings stored;
  for (const SettingRow& row : kSettings) {
    if (row.bInDialog) ReadSetupField(stored, row, &fields);
  }
  // Each Debug box is read only beside the text of its line.
  if (!IsStored(stored, "DebugFilename")) fields.Text("Debug") = SettingNamed("Debug").aWords[0];
  if (!IsStored(stored, "SessionDebugForIP")) {
    fields.Text("ThreadDebug") = SettingNamed("ThreadDebug").aWords[0];
  }
  return fields;
}

// Defaults are written too: with no reload interval stored, an untouched dialog saves 14400.
void WriteSetupFields(const SetupFields& fields) {
  for (const SettingRow& row : kSettings) {
    if (!row.bInDialog) continue;
    if (row.eKind == SettingKind::Number) {
      WriteRegistryDword(kConfigurationKey, row.szName, fields.Number(row));
    } else {
      WriteRegistryString(kConfigurationKey, row.szName, fields.Text(row).c_str());
    }
  }
}

std::string FormatReloadInterval(uint32_t dwSeconds) {
  char text[32];
  // Whole hours only: 14400 gives "4 h", 5400 gives "1 h".
  std::snprintf(text, sizeof text, "%d h", static_cast<int>(dwSeconds / 3600));
  return text;
}

std::string FormatScanningSize(uint32_t dwBytes) {
  char text[32];
  // The divisor is a double, so 524288 gives "0.5 MB" and not 0.
  std::snprintf(text, sizeof text, "%.1f MB", dwBytes / 1048576.0);
  return text;
}

// Minutes are not carried into hours: 3600 gives "60 min".
std::string FormatScanTime(uint32_t dwSeconds) {
  if (dwSeconds == 0) return "no limit";
  const uint32_t minutes = dwSeconds / 60;
  const uint32_t seconds = dwSeconds % 60;
  if (minutes == 0) return std::to_string(seconds) + " s";
  return std::to_string(minutes) + " min" +
         (seconds == 0 ? "" : " " + std::to_string(seconds) + " s");
}

std::string FormatTrickleAfter(uint32_t dwSeconds) {
  return dwSeconds == 0 ? "held whole" : FormatScanTime(dwSeconds);
}

int FindCacheAgeEntry(std::string_view text) {
  // Each entry starts with an empty text, so without this test the first would match.
  if (text.empty()) return -1;
  int index = 0;
  for (std::string_view entry : kCacheAgeEntries) {
    // A prefix is enough: "14400" and "14" both give index 1, while "0" matches nothing.
    if (entry.starts_with(text)) return index;
    ++index;
  }
  return -1;
}

bool StepValue(uint32_t* value, int direction, const SpinRange& range) {
  // Signed 64-bit arithmetic keeps 0 - 10 at -10, which is refused; in uint32_t it would wrap to
  // 4294967286.
  int64_t stepped = static_cast<int64_t>(*value) + direction * static_cast<int64_t>(range.dwStep);
  // A step past the end is refused, not cut to the limit: with a maximum of 3600, 3595 + 10 leaves
  // 3595.
  if (stepped < range.dwMin || stepped > range.dwMax) return false;
  *value = static_cast<uint32_t>(stepped);
  return true;
}
