#include "host/proxy/filter_module.h"

#include <dlfcn.h>

#include <cstring>

#include "host/proxy/host_log.h"
#include "platform/last_error.h"

std::string ResolveModulePath(const std::string& szName, const std::string& szProgramDir) {
  if (szName.find('/') != std::string::npos) return szName;
  return szProgramDir + "/" + szName;
}

// On false, module may already hold entry points found before the failure, so it must not be used.
bool StartFilterModule(const std::string& szPath, FilterModule& module, std::string& szError) {
  // RTLD_NODELETE: a filter's own threads may outlive anything, so its code stays.
  void* hModule = dlopen(szPath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (hModule == nullptr) {
    const char* szWhy = dlerror();
    szError = szWhy != nullptr ? szWhy : "cannot be loaded";
    return false;
  }
  auto pfnGetFilterVersion =
      reinterpret_cast<PFN_GetFilterVersion>(dlsym(hModule, "GetFilterVersion"));
  module.pfnHttpFilterProc = reinterpret_cast<PFN_HttpFilterProc>(dlsym(hModule, "HttpFilterProc"));
  module.pfnTerminateFilter =
      reinterpret_cast<PFN_TerminateFilter>(dlsym(hModule, "TerminateFilter"));
  if (pfnGetFilterVersion == nullptr || module.pfnHttpFilterProc == nullptr) {
    szError = "it does not export GetFilterVersion and HttpFilterProc";
    return false;
  }

  HTTP_FILTER_VERSION version{};
  version.dwServerFilterVersion = HTTP_FILTER_REVISION;
  // Cleared first so that an older error code is not reported as the filter's reason.
  SetLastError(ERROR_SUCCESS);
  if (!pfnGetFilterVersion(&version)) {
    uint32_t dwError = GetLastError();
    szError = "GetFilterVersion failed: " + SystemMessageText(dwError) + " (" +
              std::to_string(dwError) + ")";
    return false;
  }
  module.szPath = szPath;
  module.dwFlags = version.dwFlags;
  module.dwFilterVersion = version.dwFilterVersion;
  // The filter may have filled the whole array; the copy below needs a terminator.
  version.lpszFilterDesc[SF_MAX_FILTER_DESC_LEN - 1] = '\0';
  module.szDescription = version.lpszFilterDesc;
  return true;
}

void TerminateFilterModules(const std::vector<FilterModule>& modules) {
  for (auto it = modules.rbegin(); it != modules.rend(); ++it) {
    if (it->pfnTerminateFilter == nullptr) continue;
    HostLog("calling TerminateFilter of %s", it->szPath.c_str());
    it->pfnTerminateFilter(0);
  }
}
