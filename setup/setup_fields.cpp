#include "setup/setup_fields.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>

#include "common/registry.h"
#include "filter/core/settings.h"

namespace reg = platform::registry;

namespace {

// The configuration key as one reading of the registry file found it, read with the
// filter's checks: a value stored with another type (a number written as text), or a
// text of more than 255 characters, counts as absent.
class StoredValues {
 public:
  StoredValues()
      : read_(reg::ReadStore()), key_(reg::FindKey(read_.parsed.hive, kConfigurationKey)) {}
  StoredValues(const StoredValues&) = delete;
  StoredValues& operator=(const StoredValues&) = delete;

  bool Text(const char* name, std::string* out) const {
    return ReadTextValue(key_, name, out) == ValueRead::kRead;
  }
  bool Number(const char* name, uint32_t* out) const {
    return ReadDwordValue(key_, name, out) == ValueRead::kRead;
  }

 private:
  reg::StoreRead read_;
  const reg::Key* key_;
};

const char* OnOff(bool b) { return b ? "on" : "off"; }

}  // namespace

SetupFields ReadSetupFields() {
  SetupFields fields;
  const StoredValues stored;
  std::string text;
  if (stored.Text("SessionDebugForIP", &fields.szSessionDebugForIP)) {
    fields.bThreadDebug = stored.Text("ThreadDebug", &text) && text == "on";
  }
  stored.Text("MaintenanceFromIP", &fields.szMaintenanceFromIP);
  stored.Text("AccessForbiddenPageTemplateFilename", &fields.szAccessForbiddenPageTemplateFilename);
  stored.Text("ClamAVDirectory", &fields.szClamAVDirectory);
  stored.Text("ClamAVScanDirectory", &fields.szClamAVScanDirectory);
  stored.Text("StatisticDirectory", &fields.szStatisticDirectory);
  stored.Text("VirusCacheFilename", &fields.szVirusCacheFilename);
  stored.Text("URIexceptionFilename", &fields.szURIexceptionFilename);
  stored.Text("ClamAVTempDirectory", &fields.szClamAVTempDirectory);
  stored.Text("ClamAVDBDirectory", &fields.szClamAVDBDirectory);
  if (stored.Text("DebugFilename", &fields.szDebugFilename)) {
    fields.bDebug = stored.Text("Debug", &text) && text == "on";
  }
  uint32_t dw = 14400;
  stored.Number("MaxCacheAge", &dw);
  fields.szMaxCacheAge = std::to_string(dw);
  stored.Number("ReloadInterval", &fields.dwReloadInterval);
  stored.Number("MaxSizeForScanning", &fields.dwMaxSizeForScanning);
  stored.Number("MaxScanTime", &fields.dwMaxScanTime);
  // Each read as the filter reads it: "refuse" in any letter case refuses, anything else
  // delivers; the reload beside the engine is on unless the text is exactly "off".
  fields.bRefuseOnScanFailure =
      stored.Text("OnScanFailure", &text) && strcasecmp(text.c_str(), "refuse") == 0;
  fields.bConcurrentDatabaseReload =
      !(stored.Text("ConcurrentDatabaseReload", &text) && text == "off");
  // Parts are passed only for "pass" in any letter case.
  fields.bWholeRangeRequests =
      !(stored.Text("RangeRequests", &text) && strcasecmp(text.c_str(), "pass") == 0);
  if (stored.Number("MaxSaveQueueProcessing", &dw) && dw >= kMaxSaveQueueProcessingRange.dwMin &&
      dw <= kMaxSaveQueueProcessingRange.dwMax) {
    fields.dwMaxSaveQueueProcessing = dw;
  }
  FormatValueTexts(&fields);
  return fields;
}

void WriteSetupFields(const SetupFields& fields) {
  const char* key = kConfigurationKey;
  WriteRegistryString(key, "DebugFilename", fields.szDebugFilename.c_str());
  WriteRegistryString(key, "Debug", OnOff(fields.bDebug));
  WriteRegistryString(key, "SessionDebugForIP", fields.szSessionDebugForIP.c_str());
  WriteRegistryString(key, "ThreadDebug", OnOff(fields.bThreadDebug));
  WriteRegistryString(key, "AccessForbiddenPageTemplateFilename",
                      fields.szAccessForbiddenPageTemplateFilename.c_str());
  WriteRegistryString(key, "ClamAVDirectory", fields.szClamAVDirectory.c_str());
  WriteRegistryString(key, "ClamAVScanDirectory", fields.szClamAVScanDirectory.c_str());
  WriteRegistryString(key, "ClamAVTempDirectory", fields.szClamAVTempDirectory.c_str());
  WriteRegistryString(key, "ClamAVDBDirectory", fields.szClamAVDBDirectory.c_str());
  WriteRegistryString(key, "StatisticDirectory", fields.szStatisticDirectory.c_str());
  WriteRegistryString(key, "VirusCacheFilename", fields.szVirusCacheFilename.c_str());
  WriteRegistryString(key, "URIexceptionFilename", fields.szURIexceptionFilename.c_str());
  WriteRegistryDword(key, "MaxSizeForScanning", fields.dwMaxSizeForScanning);
  WriteRegistryDword(key, "ReloadInterval", fields.dwReloadInterval);
  // Without a selection the text is the stored number.
  WriteRegistryDword(
      key, "MaxCacheAge",
      static_cast<uint32_t>(std::strtoul(fields.szMaxCacheAge.c_str(), nullptr, 10)));
  WriteRegistryDword(key, "MaxSaveQueueProcessing", fields.dwMaxSaveQueueProcessing);
  WriteRegistryString(key, "OnScanFailure", fields.bRefuseOnScanFailure ? "refuse" : "deliver");
  WriteRegistryString(key, "MaintenanceFromIP", fields.szMaintenanceFromIP.c_str());
  WriteRegistryString(key, "ConcurrentDatabaseReload", OnOff(fields.bConcurrentDatabaseReload));
  WriteRegistryDword(key, "MaxScanTime", fields.dwMaxScanTime);
  WriteRegistryString(key, "RangeRequests", fields.bWholeRangeRequests ? "whole" : "pass");
}

std::string FormatReloadInterval(uint32_t dwSeconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%d h", static_cast<int>(dwSeconds / 3600));
  return text;
}

std::string FormatScanningSize(uint32_t dwBytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", dwBytes / 1048576.0);
  return text;
}

std::string FormatScanTime(uint32_t dwSeconds) {
  if (dwSeconds == 0) return "no limit";
  const uint32_t minutes = dwSeconds / 60;
  const uint32_t seconds = dwSeconds % 60;
  if (minutes == 0) return std::to_string(seconds) + " s";
  return std::to_string(minutes) + " min" +
         (seconds == 0 ? "" : " " + std::to_string(seconds) + " s");
}

void FormatValueTexts(SetupFields* fields) {
  fields->szReloadIntervalText = FormatReloadInterval(fields->dwReloadInterval);
  fields->szMaxSizeText = FormatScanningSize(fields->dwMaxSizeForScanning);
  fields->szScanTimeText = FormatScanTime(fields->dwMaxScanTime);
}

int FindCacheAgeEntry(std::string_view text) {
  if (text.empty()) return -1;
  int index = 0;
  for (std::string_view entry : kCacheAgeEntries) {
    if (entry.starts_with(text)) return index;
    ++index;
  }
  return -1;
}

bool StepValue(uint32_t* value, int direction, const SpinRange& range) {
  int64_t stepped = static_cast<int64_t>(*value) + direction * static_cast<int64_t>(range.dwStep);
  if (stepped < range.dwMin || stepped > range.dwMax) return false;
  *value = static_cast<uint32_t>(stepped);
  return true;
}
