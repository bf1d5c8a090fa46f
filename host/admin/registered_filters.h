// The web filters the host loads at start-up: the store's list in its order, each
// with the path of its module in the installation folder.
#pragma once

#include <string>
#include <vector>

#include "host/admin/admin_store.h"

namespace admin {

struct RegisteredFilter {
  WebFilterRecord record;
  // The installation folder plus the relative path; empty when the relative path
  // is empty, absolute or leaves the folder (szProblem then says why).
  std::string szPath;
  std::string szProblem;
};

std::vector<RegisteredFilter> ListRegisteredFilters(const std::string& szInstallDir);

// What the host loads when no filter is named on its command line: the module path
// of each registered filter that has one, in store order, and one line per
// registered filter saying which module it is or why it is left out.
struct RegisteredModules {
  std::vector<std::string> paths;
  std::vector<std::string> report;
};
RegisteredModules CollectRegisteredModules(const std::string& szInstallDir);

// The module path for a relative path, or empty with the reason in *pProblem.
std::string ResolveFilterPath(const std::string& szInstallDir, const std::string& szRelativePath,
                              std::string* pProblem);

}  // namespace admin
