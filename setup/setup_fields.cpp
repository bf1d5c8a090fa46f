#include "setup/setup_fields.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>

#include "common/registry.h"
#include "filter/core/settings.h"

namespace {

// The filter's capacity; texts of more than 255 characters count as absent anyway,
// the reader queries at most 256 bytes.
constexpr size_t kTextCapacity = 1024;

bool ReadText(const char* name, std::string* out) {
  char buffer[kTextCapacity];
  if (!ReadRegistryString(kConfigurationKey, name, buffer, sizeof buffer)) return false;
  *out = buffer;
  return true;
}

const char* OnOff(bool b) { return b ? "on" : "off"; }

}  // namespace

SetupFields ReadSetupFields() {
  SetupFields fields;
  const char* key = kConfigurationKey;
  std::string text;
  if (ReadText("SessionDebugForIP", &fields.szSessionDebugForIP)) {
    fields.bThreadDebug = ReadText("ThreadDebug", &text) && text == "on";
  }
  ReadText("AccessForbiddenPageTemplateFilename", &fields.szAccessForbiddenPageTemplateFilename);
  ReadText("ClamAVDirectory", &fields.szClamAVDirectory);
  ReadText("ClamAVScanDirectory", &fields.szClamAVScanDirectory);
  ReadText("StatisticDirectory", &fields.szStatisticDirectory);
  ReadText("VirusCacheFilename", &fields.szVirusCacheFilename);
  ReadText("URIexceptionFilename", &fields.szURIexceptionFilename);
  ReadText("ClamAVTempDirectory", &fields.szClamAVTempDirectory);
  ReadText("ClamAVDBDirectory", &fields.szClamAVDBDirectory);
  if (ReadText("DebugFilename", &fields.szDebugFilename)) {
    fields.bDebug = ReadText("Debug", &text) && text == "on";
  }
  uint32_t dw = 14400;
  ReadRegistryDword(key, "MaxCacheAge", &dw);
  fields.szMaxCacheAge = std::to_string(dw);
  ReadRegistryDword(key, "ReloadInterval", &fields.dwReloadInterval);
  ReadRegistryDword(key, "MaxSizeForScanning", &fields.dwMaxSizeForScanning);
  // Read as the filter reads it: "refuse" in any letter case, anything else delivers.
  fields.bRefuseOnScanFailure =
      ReadText("OnScanFailure", &text) && strcasecmp(text.c_str(), "refuse") == 0;
  if (ReadRegistryDword(key, "MaxSaveQueueProcessing", &dw) &&
      dw >= kMaxSaveQueueProcessingRange.dwMin && dw <= kMaxSaveQueueProcessingRange.dwMax) {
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
  // No selection leaves the text empty, which is 0.
  WriteRegistryDword(
      key, "MaxCacheAge",
      static_cast<uint32_t>(std::strtoul(fields.szMaxCacheAge.c_str(), nullptr, 10)));
  WriteRegistryDword(key, "MaxSaveQueueProcessing", fields.dwMaxSaveQueueProcessing);
  WriteRegistryString(key, "OnScanFailure", fields.bRefuseOnScanFailure ? "refuse" : "deliver");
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

void FormatValueTexts(SetupFields* fields) {
  fields->szReloadIntervalText = FormatReloadInterval(fields->dwReloadInterval);
  fields->szMaxSizeText = FormatScanningSize(fields->dwMaxSizeForScanning);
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
