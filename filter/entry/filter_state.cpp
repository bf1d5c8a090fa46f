/*
 * Defines the filter's process-wide state with the values in force before start-up: the in-process
 * engine chosen and both stop flags clear.
 */
#include "filter/entry/filter_state.h"

#include "filter/buffer/response_buffer.h"

char szHostname[256] = {};
char szFQDN[256] = {};
std::atomic<uint32_t> PageSize{4096};
std::atomic<bool> UseClamAVLibrary{true};
std::mutex* EngineLock = nullptr;
std::atomic<uint32_t> bStopDebuggingThread{0};
std::atomic<uint32_t> bStopWorkingThread{0};
LockedQueue<DetectionRecord> WorkingQueue;

std::atomic<int32_t> lReservedBlocks{0};
std::atomic<int32_t> lUnreleasedBlocks{0};
