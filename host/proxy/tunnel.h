// A CONNECT tunnel: bytes relayed blindly both ways until both sides have closed,
// a side fails, the host stops, or nothing moves within the time-out.
#pragma once

#include <cstdint>
#include <string_view>

#include "host/net/timed_io.h"

struct TunnelOutcome {
  uint64_t cbToOrigin = 0;
  uint64_t cbToClient = 0;
  bool bTimedOut = false;
};

// pending: bytes the client sent after its CONNECT request, for the origin first.
// io watches both streams.
Task<TunnelOutcome> RelayTunnel(TimedIo& io, Stream& client, Stream& origin,
                                std::string_view pending, uint32_t dwIdleTimeoutMs);
