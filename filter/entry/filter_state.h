// Process-wide state of the filter created or set by the start-up sequence.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "common/locked_queue.h"
#include "filter/core/detection_record.h"

inline constexpr const char kFilterVersionText[] = "1.94.0.";
inline constexpr int kFilterBuildNumber = 711;
inline constexpr uint32_t kFilterNotificationFlags = 0x84483;

extern char szHostname[256];
extern char szFQDN[256];  // fills "$(HostName)" on the access-denied page

// Memory page size used by the response buffer; 4096 until start-up asks the system.
extern std::atomic<uint32_t> PageSize;
// Scan with the in-process engine library rather than the command-line scanner;
// read once at start-up.
extern std::atomic<bool> UseClamAVLibrary;

// Held around every in-process scan, database load and engine release. Created by
// start-up, deleted by shutdown once the working thread has ended.
extern std::mutex* EngineLock;

// Set to 1 at shutdown; each background thread polls its own flag once per tick.
extern std::atomic<uint32_t> bStopDebuggingThread;
extern std::atomic<uint32_t> bStopWorkingThread;

// Detections on their way from the request threads to the working thread.
extern LockedQueue<DetectionRecord> WorkingQueue;
