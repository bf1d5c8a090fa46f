// The filter's one logging call.
#pragma once

#include <cstdarg>
#include <string>

#include "filter/core/log_queue.h"

// Formats a line (printf-style), stamps it with UTC date, time and thread id, sends
// it to the debug-output channel and queues it for the log file. Control characters
// in the text are written as %XX. Never throws.
void DebugMsg(const char* format, ...) __attribute__((format(printf, 1, 2)));
void DebugMsgFunc(const char* format, va_list args);

// Queues message (always, whatever Debug says) as the marker line that rolls the log
// file over: the file so far is kept as "<DebugFilename>.old" and the marker begins the
// new one. Nothing else rolls the file over, whatever text a line holds. Never throws.
void LogRollOverMarker(const char* message);

// A message as a log line: stamped with the UTC date and time and the thread id, and
// ended with a line feed; for lines the log's writer adds itself.
std::string StampLine(const std::string& message);

// Lines on their way to the log file.
extern LogLineQueue LogQueue;
