// The filter's one logging call.
#pragma once

#include <cstdarg>
#include <string>

#include "common/locked_queue.h"

// Formats a line (printf-style), stamps it with UTC date, time and thread id, sends
// it to the debug-output channel and queues it for the log file. Never throws.
void DebugMsg(const char* format, ...) __attribute__((format(printf, 1, 2)));
void DebugMsgFunc(const char* format, va_list args);

// Lines on their way to the log file.
extern LockedQueue<std::string> LogQueue;
