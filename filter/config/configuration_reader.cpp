#include "filter/config/configuration_reader.h"

#include <cerrno>
#include <cstring>

#include "common/registry.h"
#include "filter/core/debug_msg.h"

namespace reg = platform::registry;

ConfigurationReader::ConfigurationReader(Report report, const char* caller)
    : report_(report), caller_(caller) {
  if (report_ == Report::kFileAndValues) ReportStore();
}

void ConfigurationReader::ReportStore() const {
  const reg::StoreRead& read = stored_.Read();
  const char* path = read.path.c_str();
  if (read.readError != 0 && read.readError != ENOENT) {
    DebugMsg("%s: error reading registry file %s: %s", caller_, path,
             std::strerror(read.readError));
    return;
  }
  const auto& errors = read.parsed.errors;
  if (errors.empty()) return;
  const reg::ParseError& first = errors.front();
  if (!read.parsed.bExportFile) {
    DebugMsg("%s: registry file %s cannot be parsed, line %d: %s (%s)", caller_, path, first.line,
             first.text.c_str(), first.message.c_str());
  } else {
    DebugMsg("%s: registry file %s: %d lines ignored, the first is line %d: %s (%s)", caller_, path,
             static_cast<int>(errors.size()), first.line, first.text.c_str(),
             first.message.c_str());
  }
}

bool ConfigurationReader::StoredText(const SettingRow& row, std::string* text) const {
  switch (stored_.Text(row, text)) {
    case ValueRead::kRead:
      return true;
    case ValueRead::kAbsent:
      return false;
    case ValueRead::kWrongType:
      if (report_ != Report::kNothing) {
        DebugMsg("%s: %s ignored: stored as %s, REG_SZ expected", caller_, row.szName,
                 RegistryTypeName(stored_.Stored(row)->type).c_str());
      }
      return false;
    case ValueRead::kTooLong:
      if (report_ != Report::kNothing) {
        DebugMsg("%s: %s ignored: %zu bytes, more than the %zu a text can have", caller_,
                 row.szName, stored_.Stored(row)->data.size(), kRegistryTextLimit);
      }
      return false;
  }
  return false;
}

bool ConfigurationReader::Text(SettingRef setting, std::string* out) const {
  const SettingRow& row = *setting;
  const bool present = StoredText(row, out);
  if (!present && row.bKeepsPrevious) return false;
  if (!present) *out = row.szDefault;
  NormalisePath(row, out);
  return present;
}

bool ConfigurationReader::Switch(SettingRef setting) const {
  std::string text;
  const bool present = StoredText(*setting, &text);
  return std::strcmp(setting->aWords[WordIndex(*setting, present ? &text : nullptr)], "on") == 0;
}

uint8_t ConfigurationReader::Choice(SettingRef setting) const {
  const SettingRow& row = *setting;
  std::string text;
  const bool present = StoredText(row, &text);
  bool unknown = false;
  const uint8_t index = WordIndex(row, present ? &text : nullptr, &unknown);
  if (unknown && report_ != Report::kNothing) {
    DebugMsg("%s: %s \"%s\" is neither %s nor %s, %s is used", caller_, row.szName, text.c_str(),
             row.aWords[0], row.aWords[1], row.aWords[index]);
  }
  return index;
}

uint32_t ConfigurationReader::Number(SettingRef setting) const {
  const SettingRow& row = *setting;
  uint32_t value = 0;
  switch (stored_.Number(row, &value)) {
    case ValueRead::kRead:
      break;
    case ValueRead::kWrongType:
      if (report_ != Report::kNothing) {
        const reg::Value* stored = stored_.Stored(row);
        DebugMsg("%s: %s ignored: stored as %s of %zu bytes, REG_DWORD expected", caller_,
                 row.szName, RegistryTypeName(stored->type).c_str(), stored->data.size());
      }
      return row.dwDefault;
    default:
      return row.dwDefault;
  }
  if (InRange(row, value)) return value;
  const uint32_t used = MendedNumber(row, value);
  if (report_ != Report::kNothing) {
    DebugMsg("%s: %s %lu is outside %lu to %lu, %lu is used", caller_, row.szName,
             static_cast<unsigned long>(value), static_cast<unsigned long>(row.dwMin),
             static_cast<unsigned long>(row.dwMax), static_cast<unsigned long>(used));
  }
  return used;
}
