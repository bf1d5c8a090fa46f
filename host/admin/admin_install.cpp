/*
 * Turns an administration generation number into registry changes and hands them to the store as
 * one batch. Installing checks the number and the module file first, then queues the class, its
 * server path and the product texts; removal queues deletions for the same top-level keys. Both
 * build key names through shared helpers, and a key installed outside those top-level keys would
 * have to be added to GenerationKeys as well. The test for an existing installation looks at the
 * server path value alone.
 */
#include "host/admin/admin_install.h"

#include <unistd.h>

#include <vector>

#include "host/admin/admin_store.h"
#include "platform/admin_object_model.h"
#include "platform/com_guid.h"
#include "platform/last_error.h"
#include "platform/registry_store.h"

namespace reg = platform::registry;

namespace admin {

namespace {

constexpr char kClassesKey[] = "SOFTWARE\\Classes\\";

std::string ClassKey(const CLSID& clsid) {
  return kClassesKey + std::string("CLSID\\") + GuidToString(clsid);
}

std::string ProgIDKey() { return kClassesKey + std::string(admin2004::kRootProgID); }

const CLSID& GenerationClass(int iGeneration) {
  // A number other than 2000 selects the 2004 class, so the public functions call
  // IsKnownGeneration before they get here.
  return iGeneration == kGeneration2000 ? admin2000::CLSID_Root : CLSID_Root2004;
}

// The keys a generation's installation writes (and its removal deletes).
std::vector<std::string> GenerationKeys(int iGeneration) {
  std::vector<std::string> keys = {ClassKey(GenerationClass(iGeneration)),
                                   GenerationKey(iGeneration)};
  // Generation 2000 has no ProgID key, so its list ends at two keys.
  if (iGeneration == kGeneration2004) keys.push_back(ProgIDKey());
  return keys;
}

reg::Change SetText(const std::string& key, const char* szName, const std::string& text) {
  return {reg::Change::Kind::kSetValue, key, reg::Value::Text(szName, text)};
}

std::string JoinPath(const std::string& szFolder, const char* szName) {
  // An empty folder yields the bare module name, which the caller's leading slash test then
  // rejects; "/opt/proxy" and "/opt/proxy/" give the same path.
  if (szFolder.empty() || szFolder.back() == '/') return szFolder + szName;
  return szFolder + "/" + szName;
}

}  // namespace

bool IsKnownGeneration(int iGeneration) {
  return iGeneration == kGeneration2000 || iGeneration == kGeneration2004;
}

long InstallAdministration(int iGeneration, const std::string& szInstallDir) {
  if (!IsKnownGeneration(iGeneration)) return ERROR_INVALID_PARAMETER;
  const std::string modulePath = JoinPath(szInstallDir, kAdminModuleName);
  // The path holds at least the module name, so front() has a character to read. A relative path
  // is refused because it would depend on the working directory of the process that loads the
  // module.
  if (modulePath.front() != '/' || access(modulePath.c_str(), R_OK) != 0) {
    return ERROR_MOD_NOT_FOUND;
  }

  const std::string classKey = ClassKey(GenerationClass(iGeneration));
  const std::string textKey = GenerationKey(iGeneration);
  const std::string generation = std::to_string(iGeneration);
  reg::ParseResult update;
  auto& changes = update.changes;
  changes.push_back(SetText(classKey, "", "Web proxy administration root " + generation));
  changes.push_back(SetText(classKey + "\\InprocServer32", "", modulePath));
  changes.push_back(SetText(classKey + "\\InprocServer32", "ThreadingModel", "Both"));
  changes.push_back(SetText(textKey, kProductName, "Web Proxy Administration " + generation));
  changes.push_back(SetText(textKey, kProductDescription,
                            "Administration objects of the web proxy, generation " + generation));
  if (iGeneration == kGeneration2004) {
    const std::string clsid = GuidToString(CLSID_Root2004);
    changes.push_back(SetText(classKey + "\\ProgID", "", admin2004::kRootProgID));
    changes.push_back(SetText(ProgIDKey(), "", "Web proxy administration root " + generation));
    changes.push_back(SetText(ProgIDKey() + "\\CLSID", "", clsid));
    changes.push_back(SetText(textKey, kProductVersion, "4.0." + generation));
    changes.push_back(SetText(textKey, kProductID, "WEBPROXY-" + generation));
  }
  return reg::ImportHive(update);
}

long UninstallAdministration(int iGeneration) {
  if (!IsKnownGeneration(iGeneration)) return ERROR_INVALID_PARAMETER;
  reg::ParseResult update;
  bool bPresent = false;
  for (const std::string& key : GenerationKeys(iGeneration)) {
    // One surviving key is enough to go on, so a half-removed generation can still be cleared;
    // absent keys are queued for deletion too.
    bPresent = bPresent || reg::KeyExists(key);
    update.changes.push_back({reg::Change::Kind::kDeleteKey, key, {}});
  }
  if (!bPresent) return ERROR_FILE_NOT_FOUND;
  return reg::ImportHive(update);
}

bool IsAdministrationInstalled(int iGeneration) {
  if (!IsKnownGeneration(iGeneration)) return false;
  return reg::QueryValue(ClassKey(GenerationClass(iGeneration)) + "\\InprocServer32", "")
      .has_value();
}

}  // namespace admin
