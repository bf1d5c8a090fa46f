/*
 * Defines the bounded detection queue and the count of lost detections.
 */
#include "filter/worker/working_queue.h"

LockedQueue<DetectionRecord> WorkingQueue(kWorkingQueueBound);
std::atomic<uint64_t> lLostDetections{0};
