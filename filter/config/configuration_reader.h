// The configuration key as one reading of the registry file found it, each setting read
// as its row of the settings table says: a value stored with another type counts as
// absent, a text longer than the reader takes is ignored, a number outside what the filter
// can use is replaced by the nearest usable one. Each of these is logged (always), as is
// a registry file that cannot be read or parsed, or else collected for a check.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/settings_table.h"
#include "common/stored_settings.h"

// A problem that a reading found: the setting ("registry" for the file) and what is wrong.
struct ConfigurationProblem {
  std::string szName;
  std::string szText;
};

class ConfigurationReader {
 public:
  // What is logged, with caller as the lines' prefix: what is wrong with the file and
  // with each value read, only the values, or nothing (the start-up's early reads of
  // values that the configuration reload after them reports).
  enum class Report { kFileAndValues, kValues, kNothing };
  explicit ConfigurationReader(Report report, const char* caller = "ReloadConfiguration");
  // Collects what is wrong with the file and each value into *problems, logging nothing.
  explicit ConfigurationReader(std::vector<ConfigurationProblem>* problems);
  ConfigurationReader(const ConfigurationReader&) = delete;
  ConfigurationReader& operator=(const ConfigurationReader&) = delete;

  // A text setting. Present: *out gets it, a folder normalised (NormalisePath). Absent:
  // *out gets the default, or keeps its value for a setting that keeps its previous one.
  // Returns whether it was present.
  bool Text(SettingRef setting, std::string* out) const;
  // Whether a Switch setting is on.
  bool Switch(SettingRef setting) const;
  // The index of a Choice setting's word in force (0 the default); a text that is
  // neither word is logged.
  uint8_t Choice(SettingRef setting) const;
  // A Number setting: the default when absent, mended (and logged) when outside its range.
  uint32_t Number(SettingRef setting) const;

 private:
  void ReportStore() const;
  // What is wrong with the value name (printf-style): logged as "<caller>: <text>" or
  // collected, unless the reader reports nothing.
  void Problem(const char* name, const char* format, ...) const
      __attribute__((format(printf, 3, 4)));
  // The stored text, false (and *text unchanged) when absent, of another type or too long.
  bool StoredText(const SettingRow& row, std::string* text) const;

  StoredSettings stored_;
  Report report_;
  const char* caller_;
  std::vector<ConfigurationProblem>* problems_ = nullptr;
};
