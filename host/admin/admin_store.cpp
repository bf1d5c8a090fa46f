/*
 * Maps web filter records and product texts to registry keys and values and back. Reading filters
 * loads the hive once and picks their keys out of it; writing collects deletions and value changes
 * into one update for ImportHive. GUIDs are brought to one text form on reading, which lets
 * callers compare them as plain strings. Nothing is cached here, so each read goes back to the
 * store.
 */
#include "host/admin/admin_store.h"

#include "platform/com_guid.h"
#include "platform/registry_store.h"

namespace reg = platform::registry;

namespace admin {

namespace {

constexpr char kName[] = "Name";
constexpr char kRelativePath[] = "RelativePath";
constexpr char kDescription[] = "Description";
constexpr char kVendor[] = "Vendor";
constexpr char kVersion[] = "Version";
constexpr char kPriority[] = "Priority";
constexpr char kDirection[] = "Direction";

std::string FilterKey(const std::string& szGuid) {
  return std::string(kWebFiltersKey) + "\\" + szGuid;
}

// Returns a pointer into key.values, valid only while that key lives unchanged, or null when no
// name matches.
const reg::Value* FindValue(const reg::Key& key, const char* szName) {
  for (const reg::Value& value : key.values) {
    if (reg::NamesEqual(value.name, szName)) return &value;
  }
  return nullptr;
}

std::string TextOf(const reg::Key& key, const char* szName) {
  const reg::Value* value = FindValue(key, szName);
  return value ? value->AsText() : std::string();
}

// A missing value reads as 0, so a stored 0 and an absent value look alike to the caller.
uint32_t DwordOf(const reg::Key& key, const char* szName) {
  const reg::Value* value = FindValue(key, szName);
  return value ? value->AsDword() : 0;
}

reg::Change SetText(const std::string& key, const char* szName, const std::string& text) {
  return {reg::Change::Kind::kSetValue, key, reg::Value::Text(szName, text)};
}

reg::Change SetDword(const std::string& key, const char* szName, uint32_t number) {
  return {reg::Change::Kind::kSetValue, key, reg::Value::Dword(szName, number)};
}

}  // namespace

std::string GenerationKey(int iGeneration) {
  return std::string(kAdministrationKey) + "\\" + std::to_string(iGeneration);
}

std::optional<std::string> ReadProductText(int iGeneration, const char* szName) {
  const auto value = reg::QueryValue(GenerationKey(iGeneration), szName);
  if (!value) return std::nullopt;
  return value->AsText();
}

std::optional<std::string> CanonicalGuid(const std::string& szGuid) {
  GUID guid{};
  // Parsing and printing again removes differences in spelling, such as lower-case hex digits, so
  // that two texts of one GUID become equal.
  if (!GuidFromString(szGuid, &guid)) return std::nullopt;
  return GuidToString(guid);
}

std::vector<WebFilterRecord> ReadWebFilters() {
  const reg::Hive hive = reg::LoadHive();
  std::vector<WebFilterRecord> filters;
  // Each direct subkey of the list, in hive order, whose name is a GUID.
  const std::string parent = reg::NormalizeKeyPath(kWebFiltersKey);
  for (const reg::Key& key : hive.keys) {
    const std::string path = reg::NormalizeKeyPath(key.path);
    const size_t slash = path.rfind('\\');
    // Cutting at the last backslash leaves the parent path. For "...\WebFilters\{GUID}\Sub" that
    // is "...\WebFilters\{GUID}", which differs from the list's key, so deeper keys are skipped
    // along with unrelated ones.
    if (slash == std::string::npos || !reg::NamesEqual(path.substr(0, slash), parent)) continue;
    const auto guid = CanonicalGuid(path.substr(slash + 1));
    if (!guid) continue;
    filters.push_back({*guid, TextOf(key, kName), TextOf(key, kRelativePath),
                       TextOf(key, kDescription), TextOf(key, kVendor), TextOf(key, kVersion),
                       DwordOf(key, kPriority), DwordOf(key, kDirection)});
  }
  return filters;
}

long WriteWebFilters(const std::vector<WebFilterRecord>& written,
                     const std::vector<std::string>& removedGuids) {
  reg::ParseResult update;
  for (const std::string& guid : removedGuids) {
    update.changes.push_back({reg::Change::Kind::kDeleteKey, FilterKey(guid), {}});
  }
  for (const WebFilterRecord& filter : written) {
    const std::string key = FilterKey(filter.szGuid);
    // All seven values are queued even if one text changed, and an empty text is queued as an
    // empty value rather than left out.
    update.changes.push_back(SetText(key, kName, filter.szName));
    update.changes.push_back(SetText(key, kRelativePath, filter.szRelativePath));
    update.changes.push_back(SetText(key, kDescription, filter.szDescription));
    update.changes.push_back(SetText(key, kVendor, filter.szVendor));
    update.changes.push_back(SetText(key, kVersion, filter.szVersion));
    update.changes.push_back(SetDword(key, kPriority, filter.dwPriority));
    update.changes.push_back(SetDword(key, kDirection, filter.dwDirection));
  }
  // With nothing queued the import is skipped, so saving an unchanged list succeeds without a
  // write.
  if (update.changes.empty()) return 0;
  return reg::ImportHive(update);
}

}  // namespace admin
