// One ICAP connection's socket: the bytes read and not yet taken, reads that wait
// no longer than a time-out and end early when the service stops, and writes
// whose every wait is bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "host/net/socket_io.h"

class IcapStream {
 public:
  // fd: a connected non-blocking socket, closed with the stream.
  IcapStream(int fd, size_t cbCapacity);
  ~IcapStream();
  IcapStream(const IcapStream&) = delete;
  IcapStream& operator=(const IcapStream&) = delete;

  int Fd() const { return fd_; }
  std::string_view Data() const { return {p_.get() + begin_, end_ - begin_}; }
  bool Empty() const { return begin_ == end_; }
  bool Full() const { return end_ - begin_ == cbCapacity_; }
  void Consume(size_t cb);
  void Clear() { begin_ = end_ = 0; }

  // Reads once into the free room, waiting at most dwTimeoutMs for bytes: Ok, Eof,
  // TimedOut, Stopped (stopFd readable) or Failed (ENOBUFS: no room left).
  IoResult Fill(uint32_t dwTimeoutMs, int stopFd);
  // Waits until bytes (or the end) can be read, as Fill does, without reading.
  IoResult WaitReadable(uint32_t dwTimeoutMs, int stopFd);

  // Writes all bytes; false when the peer did not take them in time or is gone.
  bool Write(std::string_view bytes, uint32_t dwTimeoutMs);

  // Ends the sending side and takes what the peer still sends for up to
  // dwLingerMs, so that closing with unread bytes does not reset the connection
  // before the peer has read the answer.
  void Linger(uint32_t dwLingerMs, int stopFd);

 private:
  int fd_;
  std::unique_ptr<char[]> p_;
  size_t cbCapacity_;
  size_t begin_ = 0;
  size_t end_ = 0;
};
