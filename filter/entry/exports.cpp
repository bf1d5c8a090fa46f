// The filter module's exported entry points: they only forward.
#include "filter/core/filter_counters.h"
#include "filter/entry/configuration_check.h"
#include "filter/entry/lifecycle.h"
#include "filter/entry/statistics_export.h"
#include "filter/registration/self_registration.h"
#include "filter/request/reload_configuration.h"
#include "platform/isapi.h"
#include "platform/last_error.h"

// Gives the host its way into the filter: start, notification dispatch, stop, registration,
// statistics, configuration check and reload. Arguments and results pass through unchanged, so the
// checks on them sit in the functions called. The reload alone decides something here, because it
// depends on the filter running.
ISAPI_EXPORT BOOL GetFilterVersion(HTTP_FILTER_VERSION* pVer) { return StartFilter(pVer); }

ISAPI_EXPORT DWORD HttpFilterProc(HTTP_FILTER_CONTEXT* pfc, DWORD notificationType,
                                  LPVOID pvNotification) {
  return DispatchNotification(pfc, notificationType, pvNotification);
}

ISAPI_EXPORT BOOL TerminateFilter(DWORD dwFlags) { return StopFilter(dwFlags); }

ISAPI_EXPORT int32_t DllRegisterServer() { return RegisterFilterWithHost(true); }

ISAPI_EXPORT int32_t DllUnregisterServer() { return RegisterFilterWithHost(false); }

// Optional exports that a host may look up (platform/torvane_extensions.h).
ISAPI_EXPORT BOOL TorvaneGetStatistics(TORVANE_STATISTICS* pStatistics) {
  return FillStatistics(pStatistics);
}

ISAPI_EXPORT int32_t TorvaneCheckConfiguration(PFN_TorvaneCheckReport pfnReport, void* pvContext) {
  return CheckConfiguration(pfnReport, pvContext);
}

ISAPI_EXPORT BOOL TorvaneReloadConfiguration() {
  // StartFilter sets this flag as its last step and StopFilter clears it before stopping the
  // threads. TRUE says only that the reload was run.
  if (!FilterRunning()) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  ReloadConfiguration();
  return TRUE;
}
