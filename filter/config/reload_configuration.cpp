// ReloadConfiguration: reads every setting from the registry and publishes them.
#include "filter/config/reload_configuration.h"

#include <memory>
#include <string>

#include "common/registry.h"
#include "filter/buffer/response_buffer.h"
#include "filter/core/debug_msg.h"
#include "filter/core/debug_output_line.h"
#include "filter/core/settings.h"
#include "filter/exceptions/uri_exceptions.h"

namespace {

// *out is written only on success, so a caller that passes a current setting keeps it when the
// value cannot be read. The text is copied up to its first NUL.
bool ReadString(const char* name, std::string* out) {
  char value[1024];
  if (!ReadRegistryString(kConfigurationKey, name, value, sizeof value)) return false;
  *out = value;
  return true;
}

bool ReadSwitch(const char* name) {
  std::string value;
  // An unreadable value counts as off, and so does any text but "on" in lower case.
  return ReadString(name, &value) && value == "on";
}

// Returns a stored number as it is, without a range check; the fallback stands in only when the
// read fails.
uint32_t ReadNumber(const char* name, uint32_t fallback) {
  uint32_t value = 0;
  return ReadRegistryDword(kConfigurationKey, name, &value) ? value : fallback;
}

void AppendSeparator(std::string* path) {
  if (path->empty() || path->back() != kPathSeparator) path->push_back(kPathSeparator);
}

// Reads one folder setting; present: store it with a trailing separator.
void ReadFolder(const char* name, std::string* out) {
  if (ReadString(name, out)) AppendSeparator(out);
}

void LogSettings(const Settings& s) {
  DebugMsg("ReloadConfiguration: Session Debug: %s", s.SessionDebugForIP.c_str());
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
}

}  // namespace

// Collects the values in a private copy, publishes it in one step, then refreshes the exception
// list. A value that cannot be read is not reported through the result, which is 1 in every case.
int ReloadConfiguration() {
  // Start from the values in force: a removed value keeps its previous setting.
  auto s = std::make_shared<Settings>(*CurrentSettings());

  // Debug is honoured only along with a file name; when the name cannot be read, the default name
  // is set and debugging goes off.
  if (ReadString("DebugFilename", &s->DebugFilename)) {
    s->Debug = ReadSwitch("Debug");
    s->ThreadDebug = ReadSwitch("ThreadDebug");
  } else {
    s->DebugFilename = kDefaultDebugFilename;
    s->Debug = false;
  }

  ReadFolder("StatisticDirectory", &s->StatisticDirectory);
  ReadString("AccessForbiddenPageTemplateFilename", &s->AccessForbiddenPageTemplateFilename);
  // Drops one trailing separator; an empty text is left alone because back() needs at least one
  // character.
  if (ReadString("ClamAVDBDirectory", &s->ClamAVDBDirectory) && !s->ClamAVDBDirectory.empty() &&
      s->ClamAVDBDirectory.back() == kPathSeparator) {
    s->ClamAVDBDirectory.pop_back();
  }
  ReadFolder("ClamAVDirectory", &s->ClamAVDirectory);
  // Falls back to the default rather than to the folder in force, unlike ClamAVDirectory before
  // it.
  if (!ReadString("ClamAVScanDirectory", &s->ClamAVScanDirectory)) {
    s->ClamAVScanDirectory = kDefaultScanDirectory;
  }
  AppendSeparator(&s->ClamAVScanDirectory);
  ReadString("ClamAVTempDirectory", &s->ClamAVTempDirectory);
  ReadString("URIexceptionFilename", &s->URIexceptionFilename);
  ReadString("VirusCacheFilename", &s->VirusCacheFilename);
  // Cleared when missing, so that an address removed from the registry does not stay in force.
  if (!ReadString("SessionDebugForIP", &s->SessionDebugForIP)) s->SessionDebugForIP.clear();

  s->ReloadInterval = ReadNumber("ReloadInterval", 43200);
  s->MaxSizeForScanning = ReadNumber("MaxSizeForScanning", 2097152);
  // The sum is made in 64 bits because it can pass UINT32_MAX: 4294967295 plus 1048576 would wrap
  // to 1048575 in 32 bits, giving 255 pages of 4096 instead of 1048831.
  s->MaxPages = static_cast<uint32_t>((static_cast<uint64_t>(s->MaxSizeForScanning) + 1048576u) /
                                      PageSize.load());
  s->MaxCacheAge = ReadNumber("MaxCacheAge", 14400);
  s->MaxCacheAgeText = MaxCacheAgeText(s->MaxCacheAge);

  bool debug = s->Debug;
  PublishSettings(s);
  if (debug) LogSettings(*s);

  // Has to follow PublishSettings: the list is refilled from URIexceptionFilename, which may just
  // have changed.
  ReLoadURIs(1);

  ToDebugOutput(AlsoToLog::WhileDebugOn, "ReloadConfiguration succeed");
  return 1;
}
