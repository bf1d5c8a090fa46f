// A fixed-size buffer of bytes read from a socket and not yet parsed. Its size
// bounds what one direction of a connection holds in memory; its memory is taken
// at the first read and given back once it is empty and the connection is idle.
#pragma once

#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <memory>
#include <string_view>

class InputBuffer {
 public:
  explicit InputBuffer(size_t cbCapacity) : cbCapacity_(cbCapacity) {}

  std::string_view Data() const { return {p_.get() + begin_, end_ - begin_}; }
  bool Empty() const { return begin_ == end_; }
  bool Full() const { return begin_ == 0 && end_ == cbCapacity_; }
  void Consume(size_t cb);
  void Clear() { begin_ = end_ = 0; }
  // Puts bytes in among the held ones, before the one at offset; false when there is
  // no room for them.
  bool Insert(size_t offset, std::string_view bytes);
  // Gives the memory back when nothing is held.
  void Release();

  // The free room after the held bytes (moved to the front first); Commit tells
  // how much of it a read filled.
  boost::asio::mutable_buffer FreeRoom();
  void Commit(size_t cb) { end_ += cb; }

 private:
  std::unique_ptr<char[]> p_;
  size_t cbCapacity_;
  size_t begin_ = 0;
  size_t end_ = 0;
};
