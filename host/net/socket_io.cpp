/*
 * Does the plain-socket work beneath a stream with calls that return at once, leaving any waiting
 * to the caller.
 */
#include "host/net/socket_io.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

// With pieces of 10, 0 and 5 bytes and cb 12, the first is dropped whole and the last loses 2,
// leaving 3 bytes as the first piece.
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
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE.
    ssize_t put = sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put >= 0) return static_cast<size_t>(put);
    if (errno != EINTR) break;
  }
  *pErrno = errno == EWOULDBLOCK ? EAGAIN : errno;
  return 0;
}

bool IsQuiet(int fd) {
  char c;
  ssize_t got = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}
