// The debugging thread: the only writer of the log file, with rollover.
#pragma once

#include <atomic>
#include <cstdint>

// Set to 1 at shutdown; the debugging thread polls it once per tick.
extern std::atomic<uint32_t> bStopDebuggingThread;

// Thread routine of the debugging thread.
void DebuggingThreadFunc();
// One run of the writer: opens the file, writes until stop or failure, closes.
// Returns false when the file could not be opened.
bool DebuggingThread();
// Writes the queued lines to the DebugFilename path (shutdown), for 2 seconds at most.
void DrainLogQueueToFile();
