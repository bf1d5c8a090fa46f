// Detections on their way from the request threads to the working thread.
#pragma once

#include "common/locked_queue.h"
#include "filter/core/detection_record.h"

extern LockedQueue<DetectionRecord> WorkingQueue;
