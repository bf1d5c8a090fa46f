// The kept origin connections of every event loop: each loop keeps its own, so that
// a connection is mostly reused on the loop that kept it; a loop that has none for
// an origin takes over one that another loop's pool has not needed for a while.
// Each pool is swept once a second on its loop.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host/net/event_loop.h"
#include "host/net/stream.h"
#include "host/proxy/origin_pool.h"

class OriginPools {
 public:
  OriginPools(EventLoops& loops, std::chrono::milliseconds idleTimeout);
  ~OriginPools();
  OriginPools(const OriginPools&) = delete;
  OriginPools& operator=(const OriginPools&) = delete;

  // The pool of the loop.
  OriginPool& Of(const EventLoop& loop) { return *loops_[loop.Index()]->pPool; }
  // A kept connection to key for a connection of loop: one of its own pool's, else
  // one taken over from another loop's. False when no loop has one.
  bool Take(EventLoop& loop, const std::string& szKey, Stream& stream);

 private:
  struct PerLoop {
    std::unique_ptr<OriginPool> pPool;
    boost::asio::steady_timer sweep;
  };
  void Sweep(PerLoop& perLoop);

  std::vector<std::unique_ptr<PerLoop>> loops_;
};
