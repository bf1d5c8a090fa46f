/*
 * Builds each trace line whole in memory and hands it to OutputDebugString in one call. The call
 * operator adds local time and thread id, FormatAdapterTraceLine joins that head to the message,
 * and TraceRegistrationArguments sends its lines through the same operator. No state is kept
 * between calls.
 */
#include "adapters/common/adapter_trace.h"

#include <cstdio>
#include <ctime>

#include "platform/debug_output.h"
#include "platform/thread.h"

namespace {

constexpr size_t kLineLimit = 1020;

std::string FormatV(const char* szFormat, va_list args) {
  va_list copy;
  // The first vsnprintf only measures and uses up its argument list, so it gets a copy. One extra
  // byte takes the NUL and is cut off again; an error or an empty message gives an empty string.
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, szFormat, copy);
  va_end(copy);
  if (length <= 0) return {};
  std::string text(static_cast<size_t>(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), szFormat, args);
  text.resize(static_cast<size_t>(length));
  return text;
}

std::string Format(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* szFormat, ...) {
  va_list args;
  va_start(args, szFormat);
  std::string text = FormatV(szFormat, args);
  va_end(args);
  return text;
}

}  // namespace

std::string FormatAdapterTraceLine(const char* szTime, const char* szLabel,
                                   unsigned long dwThreadId, const char* szPrefix,
                                   const char* szFormat, va_list args) {
  std::string line = Format("%s [%s](%lu)(%s): ", szTime, szLabel, dwThreadId, szPrefix);
  line += FormatV(szFormat, args);
  // A line of 1019 characters gets only the newline, 1020 in all; one of exactly 1020 loses
  // nothing but still gets the dots, 1024 in all.
  if (line.size() >= kLineLimit) {
    line.resize(kLineLimit);
    line += "...\n";
  } else {
    line += "\n";
  }
  return line;
}

void AdapterTrace::operator()(const char* szFormat, ...) const {
  char szTime[50] = "";
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) != nullptr) {
    std::strftime(szTime, sizeof szTime, "%d-%m-%Y %H:%M:%S", &local);
  }
  va_list args;
  va_start(args, szFormat);
  const std::string line =
      FormatAdapterTraceLine(szTime, szLabel, GetCurrentThreadId(), szPrefix, szFormat, args);
  va_end(args);
  OutputDebugString(line.c_str());
}

void TraceRegistrationArguments(const AdapterTrace& trace, const char* szHead, bool bInstall,
                                const char* szGuid, const char* szName,
                                const char* szFilterRelativePath, const char* szDescription,
                                const char* szVendor, const char* szVersion) {
  // A null passed to %s is undefined, so it is shown as (null) here, while MakeComString later
  // reads it as empty.
  const auto text = [](const char* sz) { return sz != nullptr ? sz : "(null)"; };
  trace("%s", szHead);
  trace("Mode: %s", bInstall ? "Install" : "Uninstall");
  trace("szGuid: %s", text(szGuid));
  trace("szName: %s", text(szName));
  trace("szFilterRelativePath: %s", text(szFilterRelativePath));
  trace("szDescription: %s", text(szDescription));
  trace("szVendor: %s", text(szVendor));
  trace("szVersion: %s", text(szVersion));
}
