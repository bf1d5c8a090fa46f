/*
 * Computes milliseconds in 64 bits, then keeps the low 32, wrapping about every 49.7 days.
 */
#include "platform/tick_count.h"

#include <ctime>

uint32_t GetTickCount() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}
