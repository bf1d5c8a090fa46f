#include "host/proxy/filter_list.h"

#include "host/admin/registered_filters.h"
#include "host/proxy/filter_module.h"

std::vector<std::string> BuildFilterList(const ProxyOptions& options,
                                         const std::string& szProgramDir,
                                         std::vector<std::string>* pReport) {
  if (options.filterModules.empty()) {
    admin::RegisteredModules registered = admin::CollectRegisteredModules(szProgramDir);
    *pReport = std::move(registered.report);
    return registered.paths;
  }
  std::vector<std::string> paths;
  for (const std::string& name : options.filterModules)
    paths.push_back(ResolveModulePath(name, szProgramDir));
  return paths;
}
