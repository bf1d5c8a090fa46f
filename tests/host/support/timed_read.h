// A response read as it arrives, for clients that must be kept alive: when its first
// byte came, the longest silence after it, and how much had come at a mark.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "tests/host/support/raw_client.h"

struct TimedRead {
  std::string bytes;
  int64_t firstMs = -1;      // since the start; -1: nothing came
  int64_t longestGapMs = 0;  // between two reads from the first on, or the last and the end
  size_t cbAtMark = 0;       // what had come by the mark
  bool bClosed = false;      // the peer closed the connection
};

// Reads until the peer closes or totalMs have passed since start.
TimedRead ReadTimed(RawClient& client, std::chrono::steady_clock::time_point start, int markMs,
                    int totalMs);
