/*
 * Turns the values of one registry key into checked settings. The constructor reads and parses the
 * store once, so everything asked of one reader comes from the same state of the file, and a later
 * change needs a new reader. Text and Number translate the outcome of each typed read into a
 * value, a refusal or a fallback, logging as report_ allows; Switch is a comparison on top of
 * Text.
 */
#include "filter/config/configuration_reader.h"

#include <cerrno>
#include <cstring>

#include "common/registry.h"
#include "filter/core/debug_msg.h"
#include "filter/core/settings.h"

namespace reg = platform::registry;

ConfigurationReader::ConfigurationReader(Report report, const char* caller)
    : read_(reg::ReadStore()), report_(report), caller_(caller) {
  // key_ is looked up in the hive that read_ owns, so read_ must stay unchanged for the reader's
  // life.
  key_ = reg::FindKey(read_.parsed.hive, kConfigurationKey);
  if (report_ == Report::kFileAndValues) ReportStore();
}

void ConfigurationReader::ReportStore() const {
  const char* path = read_.path.c_str();
  // A file that does not exist is no read error here: ENOENT passes on to the parse check and is
  // not logged by this branch.
  if (read_.readError != 0 && read_.readError != ENOENT) {
    DebugMsg("%s: error reading registry file %s: %s", caller_, path,
             std::strerror(read_.readError));
    return;
  }
  const auto& errors = read_.parsed.errors;
  if (errors.empty()) return;
  const reg::ParseError& first = errors.front();
  if (!read_.parsed.bExportFile) {
    DebugMsg("%s: registry file %s cannot be parsed, line %d: %s (%s)", caller_, path, first.line,
             first.text.c_str(), first.message.c_str());
  } else {
    DebugMsg("%s: registry file %s: %d lines ignored, the first is line %d: %s (%s)", caller_, path,
             static_cast<int>(errors.size()), first.line, first.text.c_str(),
             first.message.c_str());
  }
}

bool ConfigurationReader::Text(const char* name, std::string* out) const {
  switch (ReadTextValue(key_, name, out)) {
    case ValueRead::kRead:
      return true;
    case ValueRead::kAbsent:
      return false;
    case ValueRead::kWrongType:
      if (report_ != Report::kNothing) {
        DebugMsg("%s: %s ignored: stored as %s, REG_SZ expected", caller_, name,
                 RegistryTypeName(reg::FindValue(*key_, name)->type).c_str());
      }
      return false;
    case ValueRead::kTooLong:
      if (report_ != Report::kNothing) {
        DebugMsg("%s: %s ignored: %zu bytes, more than the %zu a text can have", caller_, name,
                 reg::FindValue(*key_, name)->data.size(), kRegistryTextLimit);
      }
      return false;
  }
  return false;
}

bool ConfigurationReader::Switch(const char* name) const {
  std::string value;
  // The comparison is case-sensitive, so "On" counts as off, as does a value that Text refuses.
  return Text(name, &value) && value == "on";
}

uint32_t ConfigurationReader::Number(const char* name, uint32_t fallback, NumberRange range) const {
  uint32_t value = 0;
  switch (ReadDwordValue(key_, name, &value)) {
    case ValueRead::kRead:
      break;
    case ValueRead::kWrongType:
      if (report_ != Report::kNothing) {
        const reg::Value* stored = reg::FindValue(*key_, name);
        DebugMsg("%s: %s ignored: stored as %s of %zu bytes, REG_DWORD expected", caller_, name,
                 RegistryTypeName(stored->type).c_str(), stored->data.size());
      }
      return fallback;
    // An absent value takes the fallback without a log line.
    default:
      return fallback;
  }
  if (value >= range.dwMin && value <= range.dwMax) return value;
  // With a range of 1 to 100, a stored 0 gives 1 and a stored 500 gives 100.
  const uint32_t nearest = value < range.dwMin ? range.dwMin : range.dwMax;
  if (report_ != Report::kNothing) {
    DebugMsg("%s: %s %lu is outside %lu to %lu, %lu is used", caller_, name,
             static_cast<unsigned long>(value), static_cast<unsigned long>(range.dwMin),
             static_cast<unsigned long>(range.dwMax), static_cast<unsigned long>(nearest));
  }
  return nearest;
}
