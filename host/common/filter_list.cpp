/*
 * Turns the host's module names into paths, or takes the registered filters when no name is given,
 * then starts the modules behind those paths. Paths and modules keep their order throughout. A
 * module that does not start is logged and left out, and the rest still load.
 */
#include "host/common/filter_list.h"

#include <algorithm>
#include <filesystem>

#include "host/admin/registered_filters.h"
#include "host/common/host_log.h"

std::vector<std::string> BuildFilterList(const std::vector<std::string>& names,
                                         const std::string& szProgramDir,
                                         std::vector<std::string>* pReport) {
  // The report is written in this branch alone; with names given it is left untouched.
  if (names.empty()) {
    admin::RegisteredModules registered = admin::CollectRegisteredModules(szProgramDir);
    *pReport = std::move(registered.report);
    return registered.paths;
  }
  std::vector<std::string> paths;
  for (const std::string& name : names) paths.push_back(ResolveModulePath(name, szProgramDir));
  return paths;
}

std::vector<FilterModule> StartFilterModules(const std::vector<std::string>& paths) {
  std::vector<FilterModule> filters;
  std::vector<std::string> started;  // real paths: a module is started once
  for (const std::string& szPath : paths) {
    std::error_code ec;
    // Links and dots are resolved, so /f/a.so and /f/x/../a.so compare equal.
    std::string szReal = std::filesystem::weakly_canonical(szPath, ec).string();
    if (std::find(started.begin(), started.end(), szReal) != started.end()) {
      HostLog("filter %s is named more than once; it is loaded once", szPath.c_str());
      continue;
    }
    // Noted before the start, so a module that fails is not tried again under a second name.
    started.push_back(szReal);
    FilterModule module;
    std::string szError;
    if (!StartFilterModule(szPath, module, szError)) {
      HostLogError("filter %s not used: %s", szPath.c_str(), szError.c_str());
      continue;
    }
    HostLog("filter %s loaded: \"%s\", version 0x%x, notifications 0x%x", szPath.c_str(),
            module.szDescription.c_str(), module.dwFilterVersion, module.dwFlags);
    filters.push_back(std::move(module));
  }
  return filters;
}
