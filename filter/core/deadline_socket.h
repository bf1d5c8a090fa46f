// A stream socket to a service, non-blocking underneath: every connect, send and receive
// ends by a deadline, and writing to a peer that has gone raises no SIGPIPE.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "filter/core/service_address.h"
#include "platform/unique_fd.h"

using SocketDeadline = std::chrono::steady_clock::time_point;

// How a socket operation ended.
enum class SocketResult : uint8_t {
  Done,
  Refused,   // the connect was refused, or the path has no listener
  TimedOut,  // the deadline passed
  Closed,    // the peer ended the connection (a receive got nothing more)
  Broken,    // any other error of the socket (reset, unreachable, ...)
  Readable,  // SendUnlessReadable: the peer sent something before all was sent
};

class DeadlineSocket {
 public:
  DeadlineSocket() = default;
  DeadlineSocket(DeadlineSocket&&) = default;
  DeadlineSocket& operator=(DeadlineSocket&&) = default;

  SocketResult Connect(const Endpoint& endpoint, SocketDeadline deadline, std::string* error);
  // Sends all of data.
  SocketResult Send(std::string_view data, SocketDeadline deadline, std::string* error);
  // The same, but stops (Readable) as soon as the peer has sent something: a service
  // that answers before the whole request came (a limit it enforces) is heard.
  SocketResult SendUnlessReadable(std::string_view data, SocketDeadline deadline,
                                  std::string* error);
  // Sends data with a descriptor attached (SCM_RIGHTS) to a local socket's peer.
  SocketResult SendWithDescriptor(std::string_view data, int descriptor, SocketDeadline deadline,
                                  std::string* error);
  // Receives what has arrived, at most size bytes (*received > 0 when Done), waiting
  // until the deadline for the first byte.
  SocketResult Receive(char* buffer, size_t size, size_t* received, SocketDeadline deadline,
                       std::string* error);

  bool Valid() const { return fd_.valid(); }
  void Close() { fd_.reset(); }

 private:
  SocketResult SendBytes(std::string_view data, SocketDeadline deadline, bool stopWhenReadable,
                         std::string* error);
  // Waits for events; Done when one came, TimedOut or Broken otherwise.
  SocketResult Wait(short events, SocketDeadline deadline, short* revents, std::string* error);

  platform::UniqueFd fd_;
};

// The text of a result for log lines ("timed out", "refused", ...) with the error.
std::string SocketResultText(SocketResult result, const std::string& error);
