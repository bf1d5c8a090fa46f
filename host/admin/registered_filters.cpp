/*
 * Turns the stored web filter records into module paths under the installation folder and a report
 * on them. ListRegisteredFilters reads the store and resolves each record;
 * CollectRegisteredModules splits that result into paths and report lines. A rejected filter stays
 * in the list with an empty path, so one bad record does not hold up the others.
 */
#include "host/admin/registered_filters.h"

namespace admin {

namespace {

// True when a "/"-separated path has a ".." component.
bool HasParentStep(const std::string& path) {
  size_t start = 0;
  // The bound includes the end of the text. "a/.." is tested as "a", then "..", and is caught;
  // "a..b" is a single component and passes.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::string ResolveFilterPath(const std::string& szInstallDir, const std::string& szRelativePath,
                              std::string* pProblem) {
  // A registered filter module must lie in the installation folder.
  if (szRelativePath.empty()) {
    *pProblem = "no relative path";
    return {};
  }
  if (szRelativePath.front() == '/' || HasParentStep(szRelativePath)) {
    *pProblem = "relative path \"" + szRelativePath + "\" leaves the installation folder";
    return {};
  }
  pProblem->clear();
  if (szInstallDir.empty() || szInstallDir.back() == '/') return szInstallDir + szRelativePath;
  return szInstallDir + "/" + szRelativePath;
}

std::vector<RegisteredFilter> ListRegisteredFilters(const std::string& szInstallDir) {
  std::vector<RegisteredFilter> filters;
  for (WebFilterRecord& record : ReadWebFilters()) {
    RegisteredFilter filter{std::move(record), {}, {}};
    // The relative path is read from filter.record because record was moved from just above.
    filter.szPath =
        ResolveFilterPath(szInstallDir, filter.record.szRelativePath, &filter.szProblem);
    filters.push_back(std::move(filter));
  }
  return filters;
}

RegisteredModules CollectRegisteredModules(const std::string& szInstallDir) {
  RegisteredModules modules;
  for (const RegisteredFilter& filter : ListRegisteredFilters(szInstallDir)) {
    const std::string head =
        "registered web filter \"" + filter.record.szName + "\" " + filter.record.szGuid;
    // An accepted path holds at least the non-empty relative path, so an empty one means a problem
    // was found.
    if (filter.szPath.empty()) {
      modules.report.push_back(head + " left out: " + filter.szProblem);
      continue;
    }
    modules.report.push_back(head + ": " + filter.szPath);
    modules.paths.push_back(filter.szPath);
  }
  if (modules.report.empty()) modules.report.push_back("no web filters registered");
  return modules;
}

}  // namespace admin
