// The filter module's exported entry points: they only forward.
#include "filter/entry/lifecycle.h"
#include "filter/registration/self_registration.h"
#include "platform/isapi.h"

// Exposes the entry points that the server and the registration tool look up by name, each handing
// its arguments on unchanged. Registering and unregistering share one function, told apart by its
// flag.
ISAPI_EXPORT BOOL GetFilterVersion(HTTP_FILTER_VERSION* pVer) { return StartFilter(pVer); }

ISAPI_EXPORT DWORD HttpFilterProc(HTTP_FILTER_CONTEXT* pfc, DWORD notificationType,
                                  LPVOID pvNotification) {
  return DispatchNotification(pfc, notificationType, pvNotification);
}

ISAPI_EXPORT BOOL TerminateFilter(DWORD dwFlags) { return StopFilter(dwFlags); }

ISAPI_EXPORT int32_t DllRegisterServer() { return RegisterFilterWithHost(true); }

ISAPI_EXPORT int32_t DllUnregisterServer() { return RegisterFilterWithHost(false); }
