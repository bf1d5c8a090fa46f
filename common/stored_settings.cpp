/*
 * Reads the registry file once, on construction, and answers every later query from that reading;
 * a later change of the file needs a new object.
 */
#include "common/stored_settings.h"

#include "common/settings_table.h"

namespace reg = platform::registry;

// read_ is declared before key_, so the hive is filled before FindKey searches it.
StoredSettings::StoredSettings()
    : read_(reg::ReadStore()), key_(reg::FindKey(read_.parsed.hive, kConfigurationKey)) {}

ValueRead StoredSettings::Text(const SettingRow& row, std::string* text) const {
  return ReadTextValue(key_, row.szName, text);
}

ValueRead StoredSettings::Number(const SettingRow& row, uint32_t* number) const {
  return ReadDwordValue(key_, row.szName, number);
}

const reg::Value* StoredSettings::Stored(const SettingRow& row) const {
  // FindValue takes a reference, so a missing key is answered here.
  return key_ == nullptr ? nullptr : reg::FindValue(*key_, row.szName);
}
