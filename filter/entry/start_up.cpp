// GetFilterVersion: brings up every process-wide part of the filter, in order.
#include <memory>

#include "filter/cache/virus_cache.h"
#include "filter/clamd/clamd_pool.h"
#include "filter/config/configuration_reader.h"
#include "filter/core/debug_msg.h"
#include "filter/core/filter_counters.h"
#include "filter/core/response_buffer.h"
#include "filter/core/settings.h"
#include "filter/core/version.h"
#include "filter/entry/lifecycle.h"
#include "filter/log/debugging_thread.h"
#include "filter/redis/shared_virus_cache.h"
#include "filter/request/client_pages.h"
#include "filter/request/reload_configuration.h"
#include "filter/scan/engine_library.h"
#include "filter/scan/first_engine_load.h"
#include "filter/worker/working_thread.h"
#include "platform/host_name.h"
#include "platform/last_error.h"
#include "platform/system_info.h"

// Brings the filter up when the server loads it and holds the handles of its two background
// threads. StartFilter first settles the log path and switch, so that the debugging thread starts
// with them, then reads the engine switch and the full configuration. After that it answers the
// server with version and notification flags, looks up the host names, starts the working thread
// and loads the cache and the access-denied template. The page size is taken last. StopFilter
// later waits on both handles and resets them.
std::unique_ptr<ThreadHandle> hDebuggingThread;
std::unique_ptr<ThreadHandle> hWorkingThread;

namespace {

// Reads DebugFilename and Debug alone, so that the first lines and the debugging
// thread use the configured log path and switch. Quietly: the configuration reload
// that follows reads them again and reports what is wrong with them.
void ReadLogSwitches() {
  const ConfigurationReader reader(ConfigurationReader::Report::kNothing);
  auto settings = std::make_shared<Settings>(*CurrentSettings());
  if (!reader.Text("DebugFilename", &settings->DebugFilename)) {
    settings->Debug = false;
    PublishSettings(settings);
    return;
  }
  settings->Debug = reader.Switch("Debug");
  PublishSettings(settings);
  if (settings->Debug) DebugMsg("GetFilterVersion: InitializeCriticalSection");
}

// Read at start only, so a wrong value of it is reported here.
void ReadEngineSwitch() {
  const ConfigurationReader reader(ConfigurationReader::Report::kValues, "GetFilterVersion");
  bool on = reader.Switch("UseClamAVLibrary");
  UseClamAVLibrary = on;
  if (DebugOn()) {
    DebugMsg(on ? "GetFilterVersion: ClamAVLibrary is used!"
                : "GetFilterVersion: ClamAVLibrary is NOT used!");
  }
}

// The canonical name is looked up from the host name, so it is tried only when that was found. A
// failure of either is not reported to StartFilter, which carries on.
void LookUpHostNames() {
  if (DebugOn()) DebugMsg("GetFilterVersion: Winsock activities startet");
  // Cleared first so that a repeated start does not begin with names from the previous one.
  szHostname[0] = '\0';
  szFQDN[0] = '\0';
  if (GetLocalHostName(szHostname, sizeof szHostname)) {
    if (DebugOn()) DebugMsg("GetFilterVersion: Winsock hostname: %s", szHostname);
    if (LookupCanonicalName(szHostname, szFQDN, sizeof szFQDN)) {
      if (DebugOn()) DebugMsg("GetFilterVersion: Winsock FQDN: %s", szFQDN);
    }
  }
  if (DebugOn()) DebugMsg("GetFilterVersion: Winsock activities finished");
}

void TakeSystemInformation() {
  if (DebugOn()) DebugMsg("GetFilterVersion: Retrieving system information");
  SystemInfo info{};
  GetSystemInfo(&info);
  if (DebugOn()) {
    DebugMsg("GetFilterVersion: NumberOfProcessors: %lu",
             static_cast<unsigned long>(info.dwNumberOfProcessors));
    DebugMsg("GetFilterVersion: OemId: %lu", static_cast<unsigned long>(info.dwOemId));
    DebugMsg("GetFilterVersion: PageSize: %lu", static_cast<unsigned long>(info.dwPageSize));
    DebugMsg("GetFilterVersion: ProcessorType: %lu",
             static_cast<unsigned long>(info.dwProcessorType));
  }
  // Stored whether or not debugging is on; until this line the default of 4096 applies.
  PageSize = info.dwPageSize;
}

}  // namespace

BOOL StartFilter(HTTP_FILTER_VERSION* pVer) {
  bStopDebuggingThread = 0;
  bStopWorkingThread = 0;

  ReadLogSwitches();

  if (DebugOn()) DebugMsg("GetFilterVersion: Create debugging thread.");
  hDebuggingThread = ThreadHandle::Create(DebuggingThreadFunc);
  if (!hDebuggingThread && DebugOn()) {
    DebugMsg("GetFilterVersion: Error creating debugging thread.");
  }

  ReadEngineSwitch();
  ReloadConfiguration();

  if (pVer == nullptr) {
    if (DebugOn()) DebugMsg("GetFilterVersion: Error");
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  pVer->dwFilterVersion = HTTP_FILTER_REVISION;
  pVer->dwFlags = kFilterNotificationFlags;

  if (DebugOn()) {
    DebugMsg("GetFilterVersion: This is version: %s%d", kFilterVersionText, kFilterBuildNumber);
  }
  LookUpHostNames();
  StartSharedVirusCache();
  // clamd asked by the filter is a way of the command-line mode.
  if (!UseClamAVLibrary) StartClamdPool();

  if (DebugOn()) DebugMsg("GetFilterVersion: Create working thread.");
  // Until the working thread's first load has ended, scans wait for it.
  if (UseClamAVLibrary) BeginFirstEngineLoad();
  hWorkingThread = ThreadHandle::Create(WorkingThreadFunc);
  if (!hWorkingThread) {
    EndFirstEngineLoad();
    if (DebugOn()) DebugMsg("GetFilterVersion: Error creating working thread.");
  }

  LoadVirusCacheFile();

  if (DebugOn()) {
    DebugMsg("GetFilterVersion: Entries in MyViruscache %d", VirusCacheEntryCount());
    DebugMsg("GetFilterVersion: Retrieving template for access denied page");
  }
  LoadAccessDeniedTemplate();

  TakeSystemInformation();
  SetFilterRunning(true);
  return TRUE;
}
