// The configuration key as one reading of the registry file found it, read setting by
// setting with the checks of each registry type (ReadTextValue, ReadDwordValue).
#pragma once

#include <cstdint>
#include <string>

#include "common/registry.h"
#include "common/setting_row.h"
#include "platform/registry_store.h"

class StoredSettings {
 public:
  StoredSettings();
  StoredSettings(const StoredSettings&) = delete;
  StoredSettings& operator=(const StoredSettings&) = delete;

  // The stored text of a setting of any kind but Number.
  ValueRead Text(const SettingRow& row, std::string* text) const;
  // The stored number of a Number setting, as stored (its range is the caller's).
  ValueRead Number(const SettingRow& row, uint32_t* number) const;
  // The value as stored, whatever its type; null when absent.
  const platform::registry::Value* Stored(const SettingRow& row) const;
  // What the reading of the registry file found.
  const platform::registry::StoreRead& Read() const { return read_; }

 private:
  platform::registry::StoreRead read_;
  const platform::registry::Key* key_;
};
