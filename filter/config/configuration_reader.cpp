/*
 * Turns raw registry values into usable settings and tells what was wrong with them. The stored
 * values come from one member, so all getters of a reader see the same reading, and the
 * constructor reports on the file itself before any getter runs. Text, Switch and Choice go
 * through StoredText, which rejects a wrong type or excessive length; Number does its own checks.
 * Each complaint ends in Problem, which drops, logs or collects it depending on how the reader was
 * built. A bad value is never fatal: the getter falls back and still delivers something.
 */
#include "filter/config/configuration_reader.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/registry.h"
#include "filter/core/debug_msg.h"

namespace reg = platform::registry;

ConfigurationReader::ConfigurationReader(Report report, const char* caller)
    : report_(report), caller_(caller) {
  if (report_ == Report::kFileAndValues) ReportStore();
}

// The pointer is kept, not the list's content, so the list must outlive the reader: later getters
// append to it too.
ConfigurationReader::ConfigurationReader(std::vector<ConfigurationProblem>* problems)
    : report_(Report::kFileAndValues), caller_(""), problems_(problems) {
  ReportStore();
}

void ConfigurationReader::Problem(const char* name, const char* format, ...) const {
  // Returning before va_start keeps the silent case free of any cleanup.
  if (report_ == Report::kNothing) return;
  va_list args;
  va_start(args, format);
  if (problems_ == nullptr) {
    // The caller's name becomes part of the format string, so it must not contain a percent sign.
    DebugMsgFunc((std::string(caller_) + ": " + format).c_str(), args);
  } else {
    // Formatting consumes a va_list, and the text is formatted twice: once to measure, once to
    // write. The copy serves the measuring pass and leaves args fresh for the second.
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    // The size is one more than the text because vsnprintf also writes a terminator: a 5-character
    // message gets size 6, and the sixth byte falls on the string's own terminator. A negative
    // length, a formatting error, leaves the text empty but still records the problem.
    if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
    problems_->push_back({name, std::move(text)});
  }
  va_end(args);
}

void ConfigurationReader::ReportStore() const {
  const reg::StoreRead& read = stored_.Read();
  const char* path = read.path.c_str();
  // ENOENT is let through without a report, so having no registry file does not count as a
  // problem.
  if (read.readError != 0 && read.readError != ENOENT) {
    Problem("registry", "error reading registry file %s: %s", path, std::strerror(read.readError));
    return;
  }
  const auto& errors = read.parsed.errors;
  if (errors.empty()) return;
  const reg::ParseError& first = errors.front();
  if (!read.parsed.bExportFile) {
    Problem("registry", "registry file %s cannot be parsed, line %d: %s (%s)", path, first.line,
            first.text.c_str(), first.message.c_str());
  } else {
    Problem("registry", "registry file %s: %d lines ignored, the first is line %d: %s (%s)", path,
            static_cast<int>(errors.size()), first.line, first.text.c_str(), first.message.c_str());
  }
}

bool ConfigurationReader::StoredText(const SettingRow& row, std::string* text) const {
  switch (stored_.Text(row, text)) {
    case ValueRead::kRead:
      return true;
    case ValueRead::kAbsent:
      return false;
    case ValueRead::kWrongType:
      // Stored is dereferenced unchecked here and in the too-long case; both results imply that a
      // value exists.
      Problem(row.szName, "%s ignored: stored as %s, REG_SZ expected", row.szName,
              RegistryTypeName(stored_.Stored(row)->type).c_str());
      return false;
    case ValueRead::kTooLong:
      Problem(row.szName, "%s ignored: %zu bytes, more than the %zu a text can have", row.szName,
              stored_.Stored(row)->data.size(), kRegistryTextLimit);
      return false;
  }
  return false;
}

bool ConfigurationReader::Text(SettingRef setting, std::string* out) const {
  const SettingRow& row = *setting;
  const bool present = StoredText(row, out);
  // Relies on StoredText leaving *out alone when it fails; this return also skips the normalising,
  // so the previous value stays exactly as it was.
  if (!present && row.bKeepsPrevious) return false;
  if (!present) *out = row.szDefault;
  NormalisePath(row, out);
  return present;
}

bool ConfigurationReader::Switch(SettingRef setting) const {
  std::string text;
  const bool present = StoredText(*setting, &text);
  // Any word in force other than "on" means off. Unlike Choice, this asks for no unknown flag, so
  // an unrecognised word is not reported.
  return std::strcmp(setting->aWords[WordIndex(*setting, present ? &text : nullptr)], "on") == 0;
}

uint8_t ConfigurationReader::Choice(SettingRef setting) const {
  const SettingRow& row = *setting;
  std::string text;
  const bool present = StoredText(row, &text);
  bool unknown = false;
  const uint8_t index = WordIndex(row, present ? &text : nullptr, &unknown);
  if (unknown) {
    Problem(row.szName, "%s \"%s\" is neither %s nor %s, %s is used", row.szName, text.c_str(),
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
    case ValueRead::kWrongType: {
      const reg::Value* stored = stored_.Stored(row);
      Problem(row.szName, "%s ignored: stored as %s of %zu bytes, REG_DWORD expected", row.szName,
              RegistryTypeName(stored->type).c_str(), stored->data.size());
      return row.dwDefault;
    }
    // An absent value takes the default without a report, since leaving a setting out is normal.
    default:
      return row.dwDefault;
  }
  if (InRange(row, value)) return value;
  const uint32_t used = MendedNumber(row, value);
  Problem(row.szName, "%s %lu is outside %lu to %lu, %lu is used", row.szName,
          static_cast<unsigned long>(value), static_cast<unsigned long>(row.dwMin),
          static_cast<unsigned long>(row.dwMax), static_cast<unsigned long>(used));
  return used;
}
