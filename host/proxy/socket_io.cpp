#include "host/proxy/socket_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

constexpr short kGoneEvents = POLLRDHUP | POLLHUP | POLLERR;

// Polls fd for events; Ok when they came, else why the wait ended.
IoResult WaitFor(int fd, short events, uint32_t dwTimeoutMs, int watchFd, int stopFd) {
  auto deadline = Clock::now() + std::chrono::milliseconds(dwTimeoutMs);
  pollfd fds[3];
  nfds_t n = 0;
  fds[n++] = {fd, events, 0};
  int watchIndex = -1;
  int stopIndex = -1;
  if (watchFd >= 0) {
    watchIndex = static_cast<int>(n);
    fds[n++] = {watchFd, POLLRDHUP, 0};
  }
  if (stopFd >= 0) {
    stopIndex = static_cast<int>(n);
    fds[n++] = {stopFd, POLLIN, 0};
  }
  for (;;) {
    int rc = poll(fds, n, RemainingMs(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return {IoStatus::Failed, 0, errno};
    }
    if (rc == 0) return {IoStatus::TimedOut, 0, 0};
    if (watchIndex >= 0 && (fds[watchIndex].revents & kGoneEvents) != 0)
      return {IoStatus::PeerGone, 0, 0};
    if (stopIndex >= 0 && (fds[stopIndex].revents & POLLIN) != 0) return {IoStatus::Stopped, 0, 0};
    if (fds[0].revents != 0) return {IoStatus::Ok, 0, 0};
  }
}

}  // namespace

IoResult WaitReadable(int fd, uint32_t dwTimeoutMs, int watchFd, int stopFd) {
  return WaitFor(fd, POLLIN, dwTimeoutMs, watchFd, stopFd);
}

IoResult ReadSome(int fd, char* p, size_t cb, uint32_t dwTimeoutMs, int watchFd, int stopFd) {
  for (;;) {
    ssize_t got = recv(fd, p, cb, 0);
    if (got > 0) return {IoStatus::Ok, static_cast<size_t>(got), 0};
    if (got == 0) return {IoStatus::Eof, 0, 0};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {IoStatus::Failed, 0, errno};
    IoResult wait = WaitFor(fd, POLLIN, dwTimeoutMs, watchFd, stopFd);
    if (wait.status != IoStatus::Ok) return wait;
  }
}

IoResult WriteAll(int fd, const char* p, size_t cb, uint32_t dwTimeoutMs) {
  size_t done = 0;
  while (done < cb) {
    ssize_t put = send(fd, p + done, cb - done, MSG_NOSIGNAL);
    if (put > 0) {
      done += static_cast<size_t>(put);
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return {IoStatus::Failed, done, errno};
    IoResult wait = WaitFor(fd, POLLOUT, dwTimeoutMs, -1, -1);
    if (wait.status != IoStatus::Ok) {
      wait.cb = done;
      return wait;
    }
  }
  return {IoStatus::Ok, done, 0};
}

IoResult ConnectWithin(int fd, const void* pAddr, uint32_t cbAddr, uint32_t dwTimeoutMs) {
  if (connect(fd, static_cast<const sockaddr*>(pAddr), cbAddr) == 0) return {IoStatus::Ok, 0, 0};
  if (errno != EINPROGRESS && errno != EINTR) return {IoStatus::Failed, 0, errno};
  IoResult wait = WaitFor(fd, POLLOUT, dwTimeoutMs, -1, -1);
  if (wait.status != IoStatus::Ok) return wait;
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return {IoStatus::Failed, 0, errno};
  if (err != 0) return {IoStatus::Failed, 0, err};
  return {IoStatus::Ok, 0, 0};
}

bool PeerHasGone(int fd) {
  pollfd pfd{fd, POLLRDHUP, 0};
  return poll(&pfd, 1, 0) > 0 && (pfd.revents & kGoneEvents) != 0;
}
