// The host's own event log: one line per event on standard error, with a time stamp.
#pragma once

#include <string>
#include <string_view>

void HostLog(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));

// The program name each line carries ("webproxy" unless set); set once at start.
void SetHostLogName(const char* szName);

// Text from a peer made fit for a log line: control characters, DEL and bytes
// beyond ASCII become \xNN, a backslash becomes \\.
std::string LogSafe(std::string_view text);
// The same, appended to out.
void AppendLogSafe(std::string& out, std::string_view text);
