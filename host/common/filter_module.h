// A loaded ISAPI filter module: its entry points and what GetFilterVersion
// registered. Modules are never unloaded while the process runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/isapi.h"
#include "platform/torvane_extensions.h"

// Counts the calls inside one filter module, so that it is terminated only once
// none is left; once closed, no new call enters.
class FilterCallGate {
 public:
  // False once the gate is closed: the call must not be made.
  bool Enter();
  void Leave() { count_.fetch_sub(1); }
  // Closes the gate and waits until no call is inside or the deadline passes;
  // true when none is.
  bool CloseAndWait(std::chrono::steady_clock::time_point deadline);
  uint32_t Inside() const { return count_.load() & ~kClosed; }

 private:
  static constexpr uint32_t kClosed = 0x80000000u;
  std::atomic<uint32_t> count_{0};
};

struct FilterModule {
  std::string szPath;
  PFN_HttpFilterProc pfnHttpFilterProc = nullptr;
  PFN_TerminateFilter pfnTerminateFilter = nullptr;
  DWORD dwFlags = 0;  // the notifications the filter asked for
  DWORD dwFilterVersion = 0;
  std::string szDescription;
  // Torvane's optional exports, null in a module without them.
  PFN_TorvaneGetStatistics pfnGetStatistics = nullptr;
  PFN_TorvaneReloadConfiguration pfnReloadConfiguration = nullptr;
  std::shared_ptr<FilterCallGate> pCalls = std::make_shared<FilterCallGate>();
};

// A module named without a "/" lies in szProgramDir; any other name is a path.
std::string ResolveModulePath(const std::string& szName, const std::string& szProgramDir);

// Loads the module and calls its GetFilterVersion. False, with the reason, when
// the module cannot be loaded, lacks an entry point, or its start fails.
bool StartFilterModule(const std::string& szPath, FilterModule& module, std::string& szError);

// Calls TerminateFilter of each module, the last started first, once no call is
// inside it. A module with calls still inside at the deadline is not terminated:
// it stays loaded as it is while the process ends. False when one was left so.
bool TerminateFilterModules(const std::vector<FilterModule>& modules,
                            std::chrono::steady_clock::time_point deadline);
