#include "host/proxy/tunnel.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include "host/proxy/socket_io.h"

namespace {

constexpr size_t kTunnelBuffer = 64 * 1024;

struct Direction {
  int fromFd;
  int toFd;
  bool bOpen = true;  // the sending side has not closed yet
  uint64_t* pcbMoved;
};

enum class PumpResult { Moved, Ended, Failed };

// Moves what one side has to the other.
PumpResult Pump(Direction& d, char* pBuffer, uint32_t dwTimeoutMs) {
  ssize_t got = recv(d.fromFd, pBuffer, kTunnelBuffer, 0);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    return PumpResult::Moved;
  if (got < 0) return PumpResult::Failed;
  if (got == 0) {
    // Pass the end on, so that the other side sees it too.
    shutdown(d.toFd, SHUT_WR);
    return PumpResult::Ended;
  }
  IoResult put = WriteAll(d.toFd, pBuffer, static_cast<size_t>(got), dwTimeoutMs);
  *d.pcbMoved += put.cb;
  return put.status == IoStatus::Ok ? PumpResult::Moved : PumpResult::Failed;
}

}  // namespace

TunnelOutcome RelayTunnel(int clientFd, int originFd, std::string_view pending,
                          uint32_t dwIdleTimeoutMs, int stopFd) {
  TunnelOutcome outcome;
  if (!pending.empty()) {
    IoResult put = WriteAll(originFd, pending.data(), pending.size(), dwIdleTimeoutMs);
    outcome.cbToOrigin += put.cb;
    if (put.status != IoStatus::Ok) return outcome;
  }
  auto pBuffer = std::make_unique<char[]>(kTunnelBuffer);
  Direction up{clientFd, originFd, true, &outcome.cbToOrigin};
  Direction down{originFd, clientFd, true, &outcome.cbToClient};
  while (up.bOpen || down.bOpen) {
    pollfd fds[3];
    nfds_t n = 0;
    if (up.bOpen) fds[n++] = {up.fromFd, POLLIN, 0};
    if (down.bOpen) fds[n++] = {down.fromFd, POLLIN, 0};
    nfds_t nSockets = n;
    if (stopFd >= 0) fds[n++] = {stopFd, POLLIN, 0};
    int rc = poll(fds, n, static_cast<int>(dwIdleTimeoutMs));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) break;
    if (rc == 0) {
      outcome.bTimedOut = true;
      break;
    }
    if (nSockets < n && (fds[nSockets].revents & POLLIN) != 0) break;
    for (nfds_t i = 0; i < nSockets; ++i) {
      if (fds[i].revents == 0) continue;
      Direction& d = fds[i].fd == up.fromFd ? up : down;
      // A reset or a failed write ends the whole tunnel; a plain end only its direction.
      PumpResult result = Pump(d, pBuffer.get(), dwIdleTimeoutMs);
      if (result == PumpResult::Failed) return outcome;
      if (result == PumpResult::Ended) d.bOpen = false;
    }
  }
  return outcome;
}
