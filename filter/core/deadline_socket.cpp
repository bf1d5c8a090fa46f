/*
 * Gives blocking-style socket calls on a non-blocking descriptor. Each operation tries its system
 * call first and goes to Wait only when the call cannot proceed, then tries again; Wait polls for
 * the time left until the deadline. The deadline is absolute, so one value can cover a connect,
 * several sends and the receives of a whole exchange. Errors are sorted by FromErrno into a
 * SocketResult plus a text. A failed Connect leaves no descriptor, whereas a failed send or
 * receive leaves it open until Close, the next Connect or destruction.
 */
#include "filter/core/deadline_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace {

SocketResult Failed(SocketResult result, std::string* error, int code) {
  *error = std::strerror(code);
  return result;
}

// What a failed call's errno says about the connection.
SocketResult FromErrno(int code, std::string* error) {
  switch (code) {
    case ECONNREFUSED:
    // For a local socket this means that the path does not exist, which to the caller is the same
    // as nobody listening.
    case ENOENT:
      return Failed(SocketResult::Refused, error, code);
    case EPIPE:
      return Failed(SocketResult::Closed, error, code);
    default:
      return Failed(SocketResult::Broken, error, code);
  }
}

// Milliseconds from now to the deadline, rounded up, at least 0.
int MillisecondsLeft(SocketDeadline deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // Rounding up matters near the end: with 0.3 ms left, rounding down would give 0 and poll would
  // give up before the deadline.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // The cap, 60000 seconds, keeps the value within the int that poll takes.
  return ms > 60000000 ? 60000000 : static_cast<int>(ms);
}

}  // namespace

// A signal restarts the poll with the time left worked out anew, so interruptions do not extend
// the wait. After the deadline the timeout is 0, yet poll still looks once, so a socket that is
// already ready gives Done.
SocketResult DeadlineSocket::Wait(short events, SocketDeadline deadline, short* revents,
                                  std::string* error) {
  while (true) {
    pollfd entry{fd_.get(), events, 0};
    const int ready = poll(&entry, 1, MillisecondsLeft(deadline));
    // Errors and hang-ups also count as ready, since poll reports them unasked; the caller's next
    // call on the socket finds out what happened.
    if (ready > 0) {
      *revents = entry.revents;
      return SocketResult::Done;
    }
    if (ready == 0) {
      *error = "no answer in time";
      return SocketResult::TimedOut;
    }
    if (errno != EINTR) return FromErrno(errno, error);
  }
}

SocketResult DeadlineSocket::Connect(const Endpoint& endpoint, SocketDeadline deadline,
                                     std::string* error) {
  // Replaces, and so closes, any earlier connection of this object.
  fd_.reset(socket(endpoint.iFamily, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd_.valid()) return FromErrno(errno, error);
  if (endpoint.iFamily != AF_UNIX) {
    const int on = 1;
    // Turns off the delay that gathers small writes. The result is ignored because the connection
    // works without it.
    setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  if (connect(fd_.get(), reinterpret_cast<const sockaddr*>(&endpoint.address),
              endpoint.cbAddress) == 0) {
    return SocketResult::Done;
  }
  // A local socket whose listener's queue is full answers EAGAIN: it counts as busy.
  if (errno != EINPROGRESS && errno != EAGAIN) {
    // The errno is translated before the reset, as closing a descriptor may change it.
    const SocketResult result = FromErrno(errno, error);
    fd_.reset();
    return result;
  }
  short revents = 0;
  SocketResult waited = Wait(POLLOUT, deadline, &revents, error);
  if (waited != SocketResult::Done) {
    fd_.reset();
    return waited;
  }
  // Being writable only says that the connect attempt has ended. SO_ERROR tells how: 0 for a
  // connection, or for example ECONNREFUSED, which becomes Refused.
  int code = 0;
  socklen_t size = sizeof code;
  if (getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &code, &size) != 0) code = errno;
  if (code != 0) {
    fd_.reset();
    return FromErrno(code, error);
  }
  return SocketResult::Done;
}

// Keeps sending what is left: if 4 of 10 bytes are taken, the view shrinks to the other 6. Empty
// data is Done at once. On any other result part of the data may already be with the peer, so
// sending the same data again on this connection could duplicate bytes.
SocketResult DeadlineSocket::SendBytes(std::string_view data, SocketDeadline deadline,
                                       bool stopWhenReadable, std::string* error) {
  const short events = stopWhenReadable ? POLLOUT | POLLIN : POLLOUT;
  while (!data.empty()) {
    const ssize_t sent = send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      data.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN) return FromErrno(errno, error);
    short revents = 0;
    const SocketResult waited = Wait(events, deadline, &revents, error);
    if (waited != SocketResult::Done) return waited;
    // Checked before sending on, so a socket that is both readable and writable counts as
    // Readable. A peer that closes also makes it readable, and the next Receive tells the two
    // apart.
    if (stopWhenReadable && (revents & POLLIN) != 0) return SocketResult::Readable;
  }
  return SocketResult::Done;
}

SocketResult DeadlineSocket::Send(std::string_view data, SocketDeadline deadline,
                                  std::string* error) {
  return SendBytes(data, deadline, false, error);
}

SocketResult DeadlineSocket::SendUnlessReadable(std::string_view data, SocketDeadline deadline,
                                                std::string* error) {
  // SendBytes looks for input only when a send would block, so an answer that is already waiting
  // would be missed while the buffer has room. The timeout of 0 makes this a look without a wait.
  pollfd entry{fd_.get(), POLLIN, 0};
  if (poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0) return SocketResult::Readable;
  return SendBytes(data, deadline, true, error);
}

SocketResult DeadlineSocket::SendWithDescriptor(std::string_view data, int descriptor,
                                                SocketDeadline deadline, std::string* error) {
  // On a stream socket a descriptor travels only along with at least one byte of data.
  if (data.empty()) {
    *error = "nothing to carry the descriptor";
    return SocketResult::Broken;
  }
  while (true) {
    iovec piece{const_cast<char*>(data.data()), data.size()};
    // The alignment is needed because the buffer is accessed through a cmsghdr pointer.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN leaves out the trailing padding that CMSG_SPACE includes: on 64-bit Linux 20 bytes
    // against 24 for one int.
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
    const ssize_t sent = sendmsg(fd_.get(), &message, MSG_NOSIGNAL);
    if (sent > 0) {
      // The descriptor went with the first byte; the rest goes plainly.
      return Send(data.substr(static_cast<size_t>(sent)), deadline, error);
    }
    if (sent < 0 && errno == EINTR) continue;
    // With EAGAIN nothing was sent, the descriptor included, so the next round may attach it again
    // without the peer getting it twice.
    if (sent < 0 && errno != EAGAIN) return FromErrno(errno, error);
    short revents = 0;
    const SocketResult waited = Wait(POLLOUT, deadline, &revents, error);
    if (waited != SocketResult::Done) return waited;
  }
}

// Returns after the first successful recv, so a longer answer can come in pieces and the caller
// has to loop. The size must not be 0, because recv would then return 0, which is taken for a
// close.
SocketResult DeadlineSocket::Receive(char* buffer, size_t size, size_t* received,
                                     SocketDeadline deadline, std::string* error) {
  *received = 0;
  while (true) {
    const ssize_t got = recv(fd_.get(), buffer, size, 0);
    if (got > 0) {
      *received = static_cast<size_t>(got);
      return SocketResult::Done;
    }
    if (got == 0) {
      *error = "the connection was closed";
      return SocketResult::Closed;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return FromErrno(errno, error);
    short revents = 0;
    const SocketResult waited = Wait(POLLIN, deadline, &revents, error);
    if (waited != SocketResult::Done) return waited;
  }
}

std::string SocketResultText(SocketResult result, const std::string& error) {
  switch (result) {
    case SocketResult::Done:
      return "done";
    case SocketResult::Refused:
      return "refused: " + error;
    case SocketResult::TimedOut:
      return "timed out: " + error;
    case SocketResult::Closed:
      return "closed: " + error;
    case SocketResult::Broken:
      return "failed: " + error;
    case SocketResult::Readable:
      return "answered early";
  }
  // Reached only for a value outside the enumeration; with no default label, compilers can warn
  // when a new result has no case.
  return error;
}
