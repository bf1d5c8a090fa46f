// A fixed-size buffer of bytes read from a socket and not yet parsed. Its size
// bounds what one direction of a connection holds in memory.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "host/proxy/socket_io.h"

class InputBuffer {
 public:
  explicit InputBuffer(size_t cbCapacity);

  std::string_view Data() const { return {p_.get() + begin_, end_ - begin_}; }
  bool Empty() const { return begin_ == end_; }
  bool Full() const { return begin_ == 0 && end_ == cbCapacity_; }
  void Consume(size_t cb);
  void Clear() { begin_ = end_ = 0; }

  // Reads once from fd into the free room (see ReadSome for the arguments).
  IoResult Fill(int fd, uint32_t dwTimeoutMs, int watchFd = -1, int stopFd = -1);

 private:
  std::unique_ptr<char[]> p_;
  size_t cbCapacity_;
  size_t begin_ = 0;
  size_t end_ = 0;
};
