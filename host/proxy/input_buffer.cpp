/*
 * Holds the unparsed bytes between begin_ and end_ of one block: reads fill it behind end_,
 * Consume advances begin_, and an emptied buffer starts again at 0.
 */
#include "host/proxy/input_buffer.h"

#include <cstring>

void InputBuffer::Consume(size_t cb) {
  begin_ += cb < end_ - begin_ ? cb : end_ - begin_;
  if (begin_ == end_) begin_ = end_ = 0;
}

void InputBuffer::Release() {
  if (Empty()) {
    p_.reset();
    Clear();
  }
}

boost::asio::mutable_buffer InputBuffer::FreeRoom() {
  if (!p_) p_ = std::make_unique_for_overwrite<char[]>(cbCapacity_);
  // Moves bytes only when no room is left behind them; if the buffer is full from the front, the
  // returned room is empty.
  if (end_ == cbCapacity_ && begin_ > 0) {
    memmove(p_.get(), p_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  return {p_.get() + end_, cbCapacity_ - end_};
}
