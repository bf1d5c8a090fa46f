// Reads every setting from the registry and publishes them.
#include "filter/config/read_configuration.h"

#include <strings.h>

#include <memory>
#include <string>

#include "filter/config/configuration_reader.h"
#include "filter/core/debug_msg.h"
#include "filter/core/response_buffer.h"
#include "filter/core/settings.h"

namespace {

// The largest MaxSizeForScanning whose buffer (MaxPages pages, MaxSizeForScanning plus
// 1 MiB) still has a size the buffer can hold: a 32-bit count of bytes.
constexpr uint32_t kLargestScanningSize = UINT32_MAX - 1048576u;

// "deliver" (also when absent) or "refuse", in any letter case; any other text is
// logged and read as "deliver".
ScanFailureAction ReadScanFailureAction(const ConfigurationReader& reader) {
  std::string value;
  if (!reader.Text("OnScanFailure", &value) || strcasecmp(value.c_str(), "deliver") == 0) {
    return ScanFailureAction::Deliver;
  }
  if (strcasecmp(value.c_str(), "refuse") == 0) return ScanFailureAction::Refuse;
  DebugMsg(
      "ReloadConfiguration: OnScanFailure \"%s\" is neither deliver nor refuse, deliver is used",
      value.c_str());
  return ScanFailureAction::Deliver;
}

// "whole" (also when absent) or "pass", in any letter case; any other text is logged and
// read as "whole".
RangeRequestMode ReadRangeRequests(const ConfigurationReader& reader) {
  std::string value;
  if (!reader.Text("RangeRequests", &value) || strcasecmp(value.c_str(), "whole") == 0) {
    return RangeRequestMode::Whole;
  }
  if (strcasecmp(value.c_str(), "pass") == 0) return RangeRequestMode::Pass;
  DebugMsg("ReloadConfiguration: RangeRequests \"%s\" is neither whole nor pass, whole is used",
           value.c_str());
  return RangeRequestMode::Whole;
}

void AppendSeparator(std::string* path) {
  if (path->empty() || path->back() != kPathSeparator) path->push_back(kPathSeparator);
}

// Reads one folder setting; present: store it with a trailing separator.
void ReadFolder(const ConfigurationReader& reader, const char* name, std::string* out) {
  if (reader.Text(name, out)) AppendSeparator(out);
}

void LogSettings(const Settings& s) {
  DebugMsg("ReloadConfiguration: Session Debug: %s", s.SessionDebugForIP.c_str());
  DebugMsg("ReloadConfiguration: Maintenance from: %s", s.MaintenanceFromIP.c_str());
  DebugMsg("ReloadConfiguration: Debug: %s", "on");
  DebugMsg("ReloadConfiguration: DebugFilename: %s", s.DebugFilename.c_str());
  DebugMsg("ReloadConfiguration: ClamAV dir: %s", s.ClamAVDirectory.c_str());
  DebugMsg("ReloadConfiguration: ClamAV database: %s", s.ClamAVDBDirectory.c_str());
  DebugMsg("ReloadConfiguration: ClamAV scandir: %s", s.ClamAVScanDirectory.c_str());
  DebugMsg("ReloadConfiguration: ClamAV tempdir: %s", s.ClamAVTempDirectory.c_str());
  DebugMsg("ReloadConfiguration: Statistic dir: %s", s.StatisticDirectory.c_str());
  DebugMsg("ReloadConfiguration: AccessForbidden template: %s",
           s.AccessForbiddenPageTemplateFilename.c_str());
  DebugMsg("ReloadConfiguration: Reload interval: %ld", static_cast<long>(s.ReloadInterval));
  DebugMsg("ReloadConfiguration: Max Size for Scanning: %ld",
           static_cast<long>(s.MaxSizeForScanning));
  DebugMsg("ReloadConfiguration: URI exeption filename: %s", s.URIexceptionFilename.c_str());
  DebugMsg("ReloadConfiguration: Virus cache filename: %s", s.VirusCacheFilename.c_str());
  DebugMsg("ReloadConfiguration: Virus max. cache age: %s (%ld seconds)", s.MaxCacheAgeText.c_str(),
           static_cast<long>(s.MaxCacheAge));
  DebugMsg("ReloadConfiguration: Max scan time: %ld seconds", static_cast<long>(s.MaxScanTime));
  DebugMsg("ReloadConfiguration: Concurrent database reload: %s",
           s.ConcurrentDatabaseReload ? "on" : "off");
  DebugMsg("ReloadConfiguration: On scan failure: %s",
           s.OnScanFailure == ScanFailureAction::Refuse ? "refuse" : "deliver");
  DebugMsg("ReloadConfiguration: Max cache entries: %lu",
           static_cast<unsigned long>(s.MaxCacheEntries));
  DebugMsg("ReloadConfiguration: Range requests: %s",
           s.RangeRequests == RangeRequestMode::Pass ? "pass" : "whole");
}

}  // namespace

void ReadConfiguration() {
  // Start from the values in force: a removed value keeps its previous setting.
  auto s = std::make_shared<Settings>(*CurrentSettings());
  const ConfigurationReader reader(ConfigurationReader::Report::kFileAndValues);

  if (reader.Text("DebugFilename", &s->DebugFilename)) {
    s->Debug = reader.Switch("Debug");
    s->ThreadDebug = reader.Switch("ThreadDebug");
  } else {
    s->DebugFilename = kDefaultDebugFilename;
    s->Debug = false;
  }

  ReadFolder(reader, "StatisticDirectory", &s->StatisticDirectory);
  reader.Text("AccessForbiddenPageTemplateFilename", &s->AccessForbiddenPageTemplateFilename);
  if (reader.Text("ClamAVDBDirectory", &s->ClamAVDBDirectory) && !s->ClamAVDBDirectory.empty() &&
      s->ClamAVDBDirectory.back() == kPathSeparator) {
    s->ClamAVDBDirectory.pop_back();
  }
  ReadFolder(reader, "ClamAVDirectory", &s->ClamAVDirectory);
  if (!reader.Text("ClamAVScanDirectory", &s->ClamAVScanDirectory)) {
    s->ClamAVScanDirectory = kDefaultScanDirectory;
  }
  AppendSeparator(&s->ClamAVScanDirectory);
  reader.Text("ClamAVTempDirectory", &s->ClamAVTempDirectory);
  reader.Text("URIexceptionFilename", &s->URIexceptionFilename);
  reader.Text("VirusCacheFilename", &s->VirusCacheFilename);
  if (!reader.Text("SessionDebugForIP", &s->SessionDebugForIP)) s->SessionDebugForIP.clear();
  if (!reader.Text("MaintenanceFromIP", &s->MaintenanceFromIP)) s->MaintenanceFromIP.clear();

  s->ReloadInterval = reader.Number("ReloadInterval", 43200, {1, UINT32_MAX});
  s->MaxSizeForScanning = reader.Number("MaxSizeForScanning", 2097152, {1, kLargestScanningSize});
  s->MaxPages = static_cast<uint32_t>((static_cast<uint64_t>(s->MaxSizeForScanning) + 1048576u) /
                                      PageSize.load());
  s->MaxCacheAge = reader.Number("MaxCacheAge", 14400);
  s->MaxCacheAgeText = MaxCacheAgeText(s->MaxCacheAge);
  s->MaxScanTime = reader.Number("MaxScanTime", 60);
  std::string reloadBeside;
  s->ConcurrentDatabaseReload =
      !reader.Text("ConcurrentDatabaseReload", &reloadBeside) || reloadBeside != "off";
  s->OnScanFailure = ReadScanFailureAction(reader);
  s->MaxCacheEntries = reader.Number("MaxCacheEntries", 100000, {1, UINT32_MAX});
  s->RangeRequests = ReadRangeRequests(reader);

  bool debug = s->Debug;
  PublishSettings(s);
  if (debug) LogSettings(*s);
}
