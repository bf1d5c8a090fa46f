/*
 * Holds unparsed bytes between begin_ and end_ of one block: reads fill the room after end_,
 * parsing moves begin_ up, and held bytes are moved only when room runs out.
 */
#include "host/net/input_buffer.h"

#include <cstring>

void InputBuffer::Consume(size_t cb) {
  begin_ += cb < end_ - begin_ ? cb : end_ - begin_;
  // Starting over at 0 regains the whole room without a move.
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
  // With capacity 8 and bytes 3 to 8 held, five move to the front and three are free.
  if (end_ == cbCapacity_ && begin_ > 0) {
    memmove(p_.get(), p_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  return {p_.get() + end_, cbCapacity_ - end_};
}

bool InputBuffer::Insert(size_t offset, std::string_view bytes) {
  const size_t cbHeld = end_ - begin_;
  if (offset > cbHeld || cbHeld + bytes.size() > cbCapacity_) return false;
  if (!p_) p_ = std::make_unique_for_overwrite<char[]>(cbCapacity_);
  if (end_ + bytes.size() > cbCapacity_) {
    memmove(p_.get(), p_.get() + begin_, cbHeld);
    begin_ = 0;
    end_ = cbHeld;
  }
  char* pAt = p_.get() + begin_ + offset;
  // The tail overlaps its new place, so memcpy would not do here.
  memmove(pAt + bytes.size(), pAt, cbHeld - offset);
  memcpy(pAt, bytes.data(), bytes.size());
  end_ += bytes.size();
  return true;
}
