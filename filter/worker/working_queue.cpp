/*
 * Holds the single definition of the queue that HandleQueuedRecords drains.
 */
#include "filter/worker/working_queue.h"

LockedQueue<DetectionRecord> WorkingQueue;
