/*
 * Gathers the results of a configuration check and prints them. CheckFilterModules begins a part
 * for each module path, loads the module, looks up its entry points by name and, where the module
 * exports a check, calls it with OnReport. The module's findings come back through that callback
 * into the same HostCheck, as values of the part begun last or as problems. PrintHostCheck then
 * turns the collected lists into text and an exit code.
 */
#include "host/common/host_check.h"

#include <dlfcn.h>

#include "host/common/host_log.h"
#include "platform/isapi.h"
#include "platform/torvane_extensions.h"

namespace {

struct ModuleReport {
  HostCheck* pCheck;
  std::string szModule;
};

// Called by the module during its check, with pvContext the ModuleReport handed to it. Null
// strings become empty, and LogSafe escapes line breaks, so one report stays on one output line.
// Every kind but TORVANE_CHECK_VALUE counts as a problem.
void OnReport(void* pvContext, DWORD dwKind, LPCSTR pszName, LPCSTR pszText) {
  auto* pReport = static_cast<ModuleReport*>(pvContext);
  const std::string szName = pszName != nullptr ? LogSafe(pszName) : "";
  const std::string szText = pszText != nullptr ? LogSafe(pszText) : "";
  if (dwKind == TORVANE_CHECK_VALUE) {
    pReport->pCheck->Value(szName, szText);
  } else {
    pReport->pCheck->Problem(pReport->szModule + ": " + szName + ": " + szText);
  }
}

}  // namespace

void HostCheck::Value(std::string szName, std::string szValue) {
  // back() on an empty vector is undefined, so a value that comes before any part gets an unnamed
  // one.
  if (parts.empty()) Begin("");
  parts.back().values.emplace_back(std::move(szName), std::move(szValue));
}

void HostCheck::Begin(std::string szPart) { parts.push_back({std::move(szPart), {}}); }

void CheckFilterModules(const std::vector<std::string>& paths, HostCheck& check) {
  if (paths.empty()) check.Problem("no filter module to load: none named, none registered");
  for (const std::string& szPath : paths) {
    check.Begin("filter " + szPath);
    // RTLD_NOW resolves the module's functions at once, so a missing one shows up here as a load
    // failure and not at a later call.
    void* hModule = dlopen(szPath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (hModule == nullptr) {
      const char* szWhy = dlerror();
      check.Problem("filter " + szPath + ": " + (szWhy != nullptr ? szWhy : "cannot be loaded"));
      continue;
    }
    if (dlsym(hModule, "GetFilterVersion") == nullptr ||
        dlsym(hModule, "HttpFilterProc") == nullptr) {
      check.Problem("filter " + szPath +
                    ": it does not export GetFilterVersion and HttpFilterProc");
      continue;
    }
    auto pfnCheck = reinterpret_cast<PFN_TorvaneCheckConfiguration>(
        dlsym(hModule, TORVANE_CHECK_CONFIGURATION));
    if (pfnCheck == nullptr) {
      check.Value("configuration", "not checked (the module has no check)");
      continue;
    }
    ModuleReport report{&check, "filter " + szPath};
    // A negative result adds a problem of its own, besides those the module reported through
    // OnReport.
    if (pfnCheck(OnReport, &report) < 0)
      check.Problem("filter " + szPath + ": its configuration check failed");
  }
}

int PrintHostCheck(const HostCheck& check, FILE* out) {
  for (const HostCheck::Part& part : check.parts) {
    fprintf(out, "%s:\n", part.szName.c_str());
    for (const auto& [name, value] : part.values)
      fprintf(out, "  %s = %s\n", name.c_str(), value.c_str());
  }
  if (check.problems.empty()) {
    fprintf(out, "no problems\n");
    return 0;
  }
  fprintf(out, "%zu problem%s:\n", check.problems.size(), check.problems.size() == 1 ? "" : "s");
  for (const std::string& problem : check.problems) fprintf(out, "  %s\n", problem.c_str());
  return 1;
}
