// Reads every setting from the registry and publishes them.
#include "filter/config/read_configuration.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "filter/config/configuration_reader.h"
#include "filter/core/debug_msg.h"
#include "filter/core/raw_data.h"
#include "filter/core/response_buffer.h"
#include "filter/core/settings.h"

namespace {

// The choices' words stand in the order of their enumerations.
static_assert(SettingNamed("OnScanFailure").aWords[static_cast<int>(ScanFailureAction::Refuse)] ==
              std::string_view("refuse"));
// Choice results are cast straight to these enumerations, so reordering the words or the
// enumerators would silently swap the meaning of a stored setting. These checks turn that into a
// build error.
static_assert(SettingNamed("RangeRequests").aWords[static_cast<int>(RangeRequestMode::Pass)] ==
              std::string_view("pass"));

// The index is not checked, so it must be one that aWords has; the callers below pass enumerators
// read through Choice.
const char* WordOf(SettingRef setting, uint8_t index) { return setting->aWords[index]; }

// Writes one line per setting, with the values as they were finally applied, after defaults and
// mending. A new setting needs its own line here as well as in ReadSettings.
void LogSettings(const Settings& s) {
  DebugMsg("ReloadConfiguration: Session Debug: %s", s.SessionDebugForIP.c_str());
  DebugMsg("ReloadConfiguration: Maintenance from: %s", s.MaintenanceFromIP.c_str());
  // The word is fixed because ReadConfiguration calls this only when Debug is on.
  DebugMsg("ReloadConfiguration: Debug: %s", "on");
  DebugMsg("ReloadConfiguration: DebugFilename: %s", s.DebugFilename.c_str());
  DebugMsg("ReloadConfiguration: ClamAV dir: %s", s.ClamAVDirectory.c_str());
  DebugMsg("ReloadConfiguration: ClamAV database: %s", s.ClamAVDBDirectory.c_str());
  DebugMsg("ReloadConfiguration: ClamAV scandir: %s", s.ClamAVScanDirectory.c_str());
  DebugMsg("ReloadConfiguration: ClamAV tempdir: %s", s.ClamAVTempDirectory.c_str());
  DebugMsg("ReloadConfiguration: Statistic dir: %s", s.StatisticDirectory.c_str());
  DebugMsg("ReloadConfiguration: AccessForbidden template: %s",
           s.AccessForbiddenPageTemplateFilename.c_str());
  // The casts here and below make each argument match its %ld or %lu; a variadic call does not
  // convert a 32-bit setting to long by itself.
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
           WordOf("OnScanFailure", static_cast<uint8_t>(s.OnScanFailure)));
  DebugMsg("ReloadConfiguration: Max cache entries: %lu",
           static_cast<unsigned long>(s.MaxCacheEntries));
  DebugMsg("ReloadConfiguration: Range requests: %s",
           WordOf("RangeRequests", static_cast<uint8_t>(s.RangeRequests)));
  DebugMsg("ReloadConfiguration: Trickle after: %ld seconds", static_cast<long>(s.TrickleAfter));
  DebugMsg(
      "ReloadConfiguration: Virus cache Redis: %s (prefix %s, time-outs %lu ms to connect, "
      "%lu ms to look up)",
      s.VirusCacheRedis.c_str(), s.VirusCacheRedisPrefix.c_str(),
      static_cast<unsigned long>(s.VirusCacheRedisConnectTimeout),
      static_cast<unsigned long>(s.VirusCacheRedisLookupTimeout));
  DebugMsg("ReloadConfiguration: clamd address: %s", s.ClamdAddress.c_str());
}

}  // namespace

// Fills *s setting by setting. Text's return value matters only for DebugFilename; for the others
// Text has already left the stored text, the default or the previous value in place. That is why
// *s must hold meaningful values on entry.
void ReadSettings(const ConfigurationReader& reader, Settings* s) {
  // Debugging depends on a file to write to: without a stored DebugFilename the Debug switch is
  // not even looked at and Debug is off, whatever the registry says for it.
  if (reader.Text("DebugFilename", &s->DebugFilename)) {
    s->Debug = reader.Switch("Debug");
    s->ThreadDebug = reader.Switch("ThreadDebug");
  } else {
    s->Debug = false;
  }
  reader.Text("StatisticDirectory", &s->StatisticDirectory);
  reader.Text("AccessForbiddenPageTemplateFilename", &s->AccessForbiddenPageTemplateFilename);
  reader.Text("ClamAVDBDirectory", &s->ClamAVDBDirectory);
  reader.Text("ClamAVDirectory", &s->ClamAVDirectory);
  reader.Text("ClamAVScanDirectory", &s->ClamAVScanDirectory);
  reader.Text("ClamAVTempDirectory", &s->ClamAVTempDirectory);
  reader.Text("URIexceptionFilename", &s->URIexceptionFilename);
  reader.Text("VirusCacheFilename", &s->VirusCacheFilename);
  reader.Text("SessionDebugForIP", &s->SessionDebugForIP);
  reader.Text("MaintenanceFromIP", &s->MaintenanceFromIP);

  s->ReloadInterval = reader.Number("ReloadInterval");
  // Must be read before MaxPages, which is worked out from it. The sum is done in 64 bits, as a
  // 32-bit one could wrap for a large limit. With a page size of 4096 and a smaller value of
  // 8388608, the result is (8388608 + 1048576) / 4096 = 2304 pages.
  s->MaxSizeForScanning = reader.Number("MaxSizeForScanning");
  // The buffer holds at most kBodyBytesInMemory of a body; the rest of a larger one lies
  // in the scan folder.
  s->MaxPages = static_cast<uint32_t>(
      (static_cast<uint64_t>(std::min(s->MaxSizeForScanning, kBodyBytesInMemory)) + 1048576u) /
      PageSize.load());
  s->MaxCacheAge = reader.Number("MaxCacheAge");
  // Derived from the number just read, so the text and the seconds in the log agree; keep it after
  // MaxCacheAge.
  s->MaxCacheAgeText = MaxCacheAgeText(s->MaxCacheAge);
  s->MaxScanTime = reader.Number("MaxScanTime");
  s->ConcurrentDatabaseReload = reader.Switch("ConcurrentDatabaseReload");
  // The word's index becomes the enumerator directly, which holds only while the assertions at the
  // top cover the order; the same goes for RangeRequests.
  s->OnScanFailure = static_cast<ScanFailureAction>(reader.Choice("OnScanFailure"));
  s->MaxCacheEntries = reader.Number("MaxCacheEntries");
  s->RangeRequests = static_cast<RangeRequestMode>(reader.Choice("RangeRequests"));
  s->TrickleAfter = reader.Number("TrickleAfter");
  reader.Text("VirusCacheRedis", &s->VirusCacheRedis);
  reader.Text("VirusCacheRedisPrefix", &s->VirusCacheRedisPrefix);
  s->VirusCacheRedisConnectTimeout = reader.Number("VirusCacheRedisConnectTimeout");
  s->VirusCacheRedisLookupTimeout = reader.Number("VirusCacheRedisLookupTimeout");
  reader.Text("ClamdAddress", &s->ClamdAddress);
}

// Works on a private copy and publishes it whole, so code that takes the current settings
// meanwhile gets the old set, not a half-read one.
void ReadConfiguration() {
  // Start from the values in force: a removed value keeps its previous setting.
  auto s = std::make_shared<Settings>(*CurrentSettings());
  // The temporary reader lives until ReadSettings returns, so one reading of the registry serves
  // all settings, and problems are logged even when Debug is off.
  ReadSettings(ConfigurationReader(ConfigurationReader::Report::kFileAndValues), s.get());
  // Taken while the copy is still private. Once published, the object is shared, so it is only
  // read from here on; a later change belongs in a new copy.
  bool debug = s->Debug;
  PublishSettings(s);
  if (debug) LogSettings(*s);
}
