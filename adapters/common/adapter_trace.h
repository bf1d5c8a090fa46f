// The registration adapters' trace: one stamped line per call on the debug-output
// channel, and nowhere else.
#pragma once

#include <cstdarg>
#include <string>

// "<time> [<label>](<thread id>)(<prefix>): <message>" followed by "\n"; a line that
// reaches 1020 characters is cut there and ends in "...\n".
std::string FormatAdapterTraceLine(const char* szTime, const char* szLabel,
                                   unsigned long dwThreadId, const char* szPrefix,
                                   const char* szFormat, va_list args);

// One adapter's trace: its source label ("Vanthigh") and prefix ("CVanthigh::").
struct AdapterTrace {
  const char* szLabel;
  const char* szPrefix;

  void operator()(const char* szFormat, ...) const __attribute__((format(printf, 2, 3)));
};

// The first lines of every registration call: its head, the mode and all six texts.
void TraceRegistrationArguments(const AdapterTrace& trace, const char* szHead, bool bInstall,
                                const char* szGuid, const char* szName,
                                const char* szFilterRelativePath, const char* szDescription,
                                const char* szVendor, const char* szVersion);
