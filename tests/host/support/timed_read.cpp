/*
 * Polls the client in slices of at most 100 ms and stamps each successful read with the
 * milliseconds since the caller's start; the first arrival, the longest silence and the size at
 * the mark follow from those stamps.
 */
#include "tests/host/support/timed_read.h"

#include <algorithm>

TimedRead ReadTimed(RawClient& client, std::chrono::steady_clock::time_point start, int markMs,
                    int totalMs) {
  using Clock = std::chrono::steady_clock;
  auto since = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  };
  TimedRead read;
  int64_t lastMs = -1;
  while (since() < totalMs) {
    const int64_t leftMs = totalMs - since();
    const bool bGot = client.ReadMore(static_cast<int>(std::min<int64_t>(leftMs, 100)));
    const int64_t nowMs = since();
    if (bGot) {
      if (read.firstMs < 0) read.firstMs = nowMs;
      if (lastMs >= 0) read.longestGapMs = std::max(read.longestGapMs, nowMs - lastMs);
      lastMs = nowMs;
      if (nowMs <= markMs) read.cbAtMark = client.Pending().size();
    }
    if (client.Ended()) {
      read.bClosed = true;
      break;
    }
  }
  // The silence before the end counts too: reads at 200 and 500 ms and an end at 2000 give 1500,
  // not 300.
  if (lastMs >= 0) read.longestGapMs = std::max(read.longestGapMs, since() - lastMs);
  read.bytes = client.Pending();
  return read;
}
