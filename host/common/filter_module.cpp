/*
 * Loads a filter's shared object, lets it register itself, and later shuts it down.
 * StartFilterModule fills a FilterModule; a call into the filter then has to pass Enter on its
 * gate and, once let in, end with Leave. TerminateFilterModules relies on that count to tell when
 * a filter is idle.
 */
#include "host/common/filter_module.h"

#include <dlfcn.h>

#include <cstring>
#include <thread>

#include "host/common/host_log.h"
#include "platform/last_error.h"

std::string ResolveModulePath(const std::string& szName, const std::string& szProgramDir) {
  if (szName.find('/') != std::string::npos) return szName;
  return szProgramDir + "/" + szName;
}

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
  module.pfnGetStatistics =
      reinterpret_cast<PFN_TorvaneGetStatistics>(dlsym(hModule, TORVANE_GET_STATISTICS));
  module.pfnReloadConfiguration = reinterpret_cast<PFN_TorvaneReloadConfiguration>(
      dlsym(hModule, TORVANE_RELOAD_CONFIGURATION));
  if (pfnGetFilterVersion == nullptr || module.pfnHttpFilterProc == nullptr) {
    szError = "it does not export GetFilterVersion and HttpFilterProc";
    return false;
  }

  HTTP_FILTER_VERSION version{};
  version.dwServerFilterVersion = HTTP_FILTER_REVISION;
  // Cleared first, so a filter that fails without setting an error is reported with 0, not with a
  // leftover from an earlier call.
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
  // A description that fills the whole array has no terminator, and the copy below would read past
  // its end.
  version.lpszFilterDesc[SF_MAX_FILTER_DESC_LEN - 1] = '\0';
  module.szDescription = version.lpszFilterDesc;
  return true;
}

bool FilterCallGate::Enter() {
  // Counting and testing are one atomic step: a call is either counted before the gate closes, and
  // waited for, or it sees the closed bit. With two calls inside, a closed gate holds 0x80000002.
  if ((count_.fetch_add(1) & kClosed) == 0) return true;
  // A refused call takes its own count back, so it must not call Leave as well.
  count_.fetch_sub(1);
  return false;
}

bool FilterCallGate::CloseAndWait(std::chrono::steady_clock::time_point deadline) {
  // The bit is never cleared: the gate stays shut even when the wait times out.
  count_.fetch_or(kClosed);
  while (Inside() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool TerminateFilterModules(const std::vector<FilterModule>& modules,
                            std::chrono::steady_clock::time_point deadline) {
  bool bAll = true;
  // The deadline is one point in time shared by the modules, so a slow one uses up the waiting
  // time of those after it. An idle module still passes then, as its count is tested before the
  // clock.
  for (auto it = modules.rbegin(); it != modules.rend(); ++it) {
    if (!it->pCalls->CloseAndWait(deadline)) {
      HostLog("filter %s: %u calls still inside it; TerminateFilter is not called",
              it->szPath.c_str(), it->pCalls->Inside());
      bAll = false;
      continue;
    }
    if (it->pfnTerminateFilter == nullptr) continue;
    HostLog("calling TerminateFilter of %s", it->szPath.c_str());
    it->pfnTerminateFilter(0);
  }
  return bAll;
}
