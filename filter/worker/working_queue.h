// Detections on their way from the request threads to the working thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/locked_queue.h"
#include "filter/core/detection_record.h"

// The records the working queue holds at most (TryAppend): the working thread takes
// them all every tick, so only a thread that cannot run for a long time fills it.
inline constexpr size_t kWorkingQueueBound = 100000;
extern LockedQueue<DetectionRecord> WorkingQueue;
// Detections that found no place in the queue since the module was loaded.
extern std::atomic<uint64_t> lLostDetections;
