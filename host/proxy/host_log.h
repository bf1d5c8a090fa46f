// The host's own event log: one line per event on standard error, with a time stamp.
#pragma once

void HostLog(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));
