// The configuration key as one reading of the registry file found it, with the checks
// a reader of each value type makes: a value stored with another type counts as absent,
// a text longer than the reader takes is ignored, a number outside what the filter can
// use is replaced by the nearest usable one. Each of these is logged (always), as is a
// registry file that cannot be read or parsed.
#pragma once

#include <cstdint>
#include <string>

#include "platform/registry_store.h"

// The numbers a setting can use, both ends included.
struct NumberRange {
  uint32_t dwMin = 0;
  uint32_t dwMax = UINT32_MAX;
};

class ConfigurationReader {
 public:
  // What is logged, with caller as the lines' prefix: what is wrong with the file and
  // with each value read, only the values, or nothing (the start-up's early reads of
  // values that the configuration reload after them reports).
  enum class Report { kFileAndValues, kValues, kNothing };
  explicit ConfigurationReader(Report report, const char* caller = "ReloadConfiguration");
  ConfigurationReader(const ConfigurationReader&) = delete;
  ConfigurationReader& operator=(const ConfigurationReader&) = delete;

  // A REG_SZ value; false (and *out unchanged) when absent, of another type or too long.
  bool Text(const char* name, std::string* out) const;
  // True when the REG_SZ value is exactly "on".
  bool Switch(const char* name) const;
  // A REG_DWORD value; fallback when absent or of another type, the nearest end of
  // range when outside it.
  uint32_t Number(const char* name, uint32_t fallback, NumberRange range = {}) const;

 private:
  void ReportStore() const;

  platform::registry::StoreRead read_;
  const platform::registry::Key* key_ = nullptr;
  Report report_;
  const char* caller_;
};
