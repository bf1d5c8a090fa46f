// Idle origin connections kept for the next request to the same host and port,
// shared by every client connection and event loop. Bounded in total and per
// origin, closed after an idle time-out, and handed out only while nothing is
// pending on them: bytes an origin sends unasked are never read as an answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>

struct PooledOrigin {
  int fd = -1;
  bool bIpv6 = false;
};

class OriginPool {
 public:
  using Clock = std::chrono::steady_clock;

  OriginPool(size_t cMaxIdle, size_t cMaxPerOrigin, std::chrono::milliseconds idleTimeout);
  ~OriginPool();
  OriginPool(const OriginPool&) = delete;
  OriginPool& operator=(const OriginPool&) = delete;

  // The most recently kept quiet connection to key; fd -1 when there is none.
  // Connections found expired or not quiet on the way are closed.
  PooledOrigin Take(const std::string& szKey);
  // Keeps a connection that ended its last response by its framing with nothing
  // left over; the oldest one goes when a bound is reached.
  void Put(const std::string& szKey, PooledOrigin origin);
  // Closes the connections idle for longer than the time-out.
  void CloseExpired();
  void CloseAll();
  size_t IdleCount();

 private:
  struct Entry {
    PooledOrigin origin;
    Clock::time_point since;
  };
  void CloseOldest();

  const size_t cMaxIdle_;
  const size_t cMaxPerOrigin_;
  const std::chrono::milliseconds idleTimeout_;
  std::mutex mutex_;
  std::map<std::string, std::deque<Entry>, std::less<>> idle_;  // newest at the back
  size_t cIdle_ = 0;
};
