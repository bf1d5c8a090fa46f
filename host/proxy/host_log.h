// The host's own event log: one line per event on standard error, with a time stamp.
#pragma once

void HostLog(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));

// The program name each line carries ("webproxy" unless set); set once at start.
void SetHostLogName(const char* szName);
