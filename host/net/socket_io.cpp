#include "host/net/socket_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits until fd can take more bytes; Ok, TimedOut or Failed.
IoResult WaitWritable(int fd, uint32_t dwTimeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(dwTimeoutMs);
  pollfd pfd{fd, POLLOUT, 0};
  for (;;) {
    int rc = poll(&pfd, 1, RemainingMs(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return {IoStatus::Failed, 0, errno};
    if (rc == 0) return {IoStatus::TimedOut, 0, 0};
    return {IoStatus::Ok, 0, 0};
  }
}

}  // namespace

OutBytes OutBytes::After(size_t cb) const {
  OutBytes rest;
  size_t n = 0;
  for (std::string_view part : parts) {
    size_t skip = cb < part.size() ? cb : part.size();
    cb -= skip;
    if (skip < part.size()) rest.parts[n++] = part.substr(skip);
  }
  return rest;
}

size_t WriteWithoutWaiting(int fd, const OutBytes& data, int* pErrno) {
  *pErrno = 0;
  iovec iov[3];
  int count = 0;
  for (std::string_view part : data.parts) {
    if (part.empty()) continue;
    iov[count].iov_base = const_cast<char*>(part.data());
    iov[count].iov_len = part.size();
    ++count;
  }
  msghdr message{};
  message.msg_iov = iov;
  message.msg_iovlen = static_cast<size_t>(count);
  for (;;) {
    ssize_t put = sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put >= 0) return static_cast<size_t>(put);
    if (errno != EINTR) break;
  }
  *pErrno = errno == EWOULDBLOCK ? EAGAIN : errno;
  return 0;
}

IoResult WriteAll(int fd, const OutBytes& data, uint32_t dwTimeoutMs) {
  size_t done = 0;
  const size_t cb = data.Size();
  while (done < cb) {
    int iErrno = 0;
    done += WriteWithoutWaiting(fd, data.After(done), &iErrno);
    if (done == cb) break;
    if (iErrno != 0 && iErrno != EAGAIN) return {IoStatus::Failed, done, iErrno};
    if (iErrno == 0) continue;  // a short write: the rest at once
    IoResult wait = WaitWritable(fd, dwTimeoutMs);
    if (wait.status != IoStatus::Ok) {
      wait.cb = done;
      return wait;
    }
  }
  return {IoStatus::Ok, done, 0};
}

IoResult WriteAll(int fd, const char* p, size_t cb, uint32_t dwTimeoutMs) {
  return WriteAll(fd, OutBytes(std::string_view(p, cb)), dwTimeoutMs);
}

bool IsQuiet(int fd) {
  char c;
  ssize_t got = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}
