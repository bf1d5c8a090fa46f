// The host's own event log: one line per event, with a time stamp, on standard error or
// in a log file (reopened on request, for log rotation). Under a service manager each
// line starts with its priority ("<3>" errors, "<4>" warnings, "<6>" the rest), which
// journald reads.
#pragma once

#include <string>
#include <string_view>

// An info line; a text that starts with "warning: " is a warning.
void HostLog(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));
void HostLogError(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));

// The program name each line carries ("webproxy" unless set); set once at start.
void SetHostLogName(const char* szName);
// Priority prefixes on or off; on by default when JOURNAL_STREAM names standard error.
void SetHostLogPriorities(bool bOn);
bool StandardErrorIsJournal();
// Lines go to szPath (appended) instead of standard error; false with the reason.
bool SetHostLogFile(const std::string& szPath, std::string& szError);
// Opens the log file again (after it was renamed); false with the reason, the old file
// then stays in use. Nothing to do without a log file.
bool ReopenHostLog(std::string& szError);

// Text from a peer made fit for a log line: control characters, DEL and bytes
// beyond ASCII become \xNN, a backslash becomes \\.
std::string LogSafe(std::string_view text);
// The same, appended to out.
void AppendLogSafe(std::string& out, std::string_view text);
