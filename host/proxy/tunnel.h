// A CONNECT tunnel: bytes relayed blindly both ways until both sides have closed,
// a side fails, or nothing moves within the time-out.
#pragma once

#include <cstdint>
#include <string_view>

struct TunnelOutcome {
  uint64_t cbToOrigin = 0;
  uint64_t cbToClient = 0;
  bool bTimedOut = false;
};

// pending: bytes the client sent after its CONNECT request, for the origin first.
// stopFd (or -1): a descriptor whose readability ends the tunnel.
TunnelOutcome RelayTunnel(int clientFd, int originFd, std::string_view pending,
                          uint32_t dwIdleTimeoutMs, int stopFd = -1);
