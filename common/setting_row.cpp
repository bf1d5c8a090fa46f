/*
 * Turns the stored text or number of a setting into the one in force, and a row into the words of
 * its documentation. Each function decides from the row it is given and keeps no state, so the row
 * must suit the call: WordIndex needs both words, MendedNumber a Number row.
 */
#include "common/setting_row.h"

#include <strings.h>

#include "platform/registry_store.h"

uint8_t WordIndex(const SettingRow& row, const std::string* text, bool* unknown) {
  if (unknown != nullptr) *unknown = false;
  if (text == nullptr) return 0;
  // The case counts here: for the words off, on the text "ON" gives 0, and *unknown stays false.
  if (row.eKind == SettingKind::Switch) return *text == row.aWords[1] ? 1 : 0;
  if (strcasecmp(text->c_str(), row.aWords[1]) == 0) return 1;
  if (strcasecmp(text->c_str(), row.aWords[0]) != 0 && unknown != nullptr) *unknown = true;
  return 0;
}

void NormalisePath(const SettingRow& row, std::string* path) {
  if (row.eKind == SettingKind::Folder) {
    // The test for empty comes first because back() must not be called on an empty string.
    if (path->empty() || path->back() != kPathSeparator) path->push_back(kPathSeparator);
  } else if (row.eKind == SettingKind::DatabaseFolder) {
    if (!path->empty() && path->back() == kPathSeparator) path->pop_back();
  }
}

uint32_t MendedNumber(const SettingRow& row, uint32_t number) {
  if (InRange(row, number)) return number;
  if (row.eOutOfRange == OutOfRange::Default) return row.dwDefault;
  // With a range of 1 to 10000, a stored 0 gives 1 and 20000 gives 10000.
  return number < row.dwMin ? row.dwMin : row.dwMax;
}

const char* RegistryTypeOf(const SettingRow& row) {
  return row.eKind == SettingKind::Number ? "REG_DWORD" : "REG_SZ";
}

uint32_t RegistryTypeNumberOf(const SettingRow& row) {
  return row.eKind == SettingKind::Number ? platform::registry::REG_DWORD
                                          : platform::registry::REG_SZ;
}

std::string DocumentedDefault(const SettingRow& row) {
  switch (row.eKind) {
    case SettingKind::Number:
      return std::to_string(row.dwDefault);
    case SettingKind::Switch:
      return row.aWords[0];
    case SettingKind::Choice:
      return std::string("`") + row.aWords[0] + "`";
    default:
      return row.szDefault[0] == '\0' ? std::string() : std::string("`") + row.szDefault + "`";
  }
}

std::string DocumentedRange(const SettingRow& row) {
  // The full 32-bit range says nothing to a reader, so it is left out; 0 to 86400 is written.
  if (row.eKind != SettingKind::Number || (row.dwMin == 0 && row.dwMax == UINT32_MAX)) return {};
  if (row.dwMax == UINT32_MAX) return "at least " + std::to_string(row.dwMin);
  return std::to_string(row.dwMin) + " to " + std::to_string(row.dwMax);
}
