// A loaded ISAPI filter module: its entry points and what GetFilterVersion
// registered. Modules are never unloaded while the process runs.
#pragma once

#include <string>
#include <vector>

#include "platform/isapi.h"

struct FilterModule {
  std::string szPath;
  PFN_HttpFilterProc pfnHttpFilterProc = nullptr;
  PFN_TerminateFilter pfnTerminateFilter = nullptr;
  DWORD dwFlags = 0;  // the notifications the filter asked for
  DWORD dwFilterVersion = 0;
  std::string szDescription;
};

// A module named without a "/" lies in szProgramDir; any other name is a path.
std::string ResolveModulePath(const std::string& szName, const std::string& szProgramDir);

// Loads the module and calls its GetFilterVersion. False, with the reason, when
// the module cannot be loaded, lacks an entry point, or its start fails.
bool StartFilterModule(const std::string& szPath, FilterModule& module, std::string& szError);

// Calls TerminateFilter of each module, the last started first.
void TerminateFilterModules(const std::vector<FilterModule>& modules);
