// The filter's one logging call and its debugging thread.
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

// The text whose appearance in a queued line rolls the log file over.
inline constexpr const char kNewLogfileMarker[] = "Torvane.create.new.logfile";

// Thread routine of the debugging thread.
void DebuggingThreadFunc();
// One run of the writer: opens the file, writes until stop or failure, closes.
// Returns false when the file could not be opened.
bool DebuggingThread();
// Writes every queued line to the DebugFilename path (shutdown).
void DrainLogQueueToFile();
