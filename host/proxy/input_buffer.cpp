#include "host/proxy/input_buffer.h"

#include <cerrno>
#include <cstring>

InputBuffer::InputBuffer(size_t cbCapacity) : p_(new char[cbCapacity]), cbCapacity_(cbCapacity) {}

void InputBuffer::Consume(size_t cb) {
  begin_ += cb < end_ - begin_ ? cb : end_ - begin_;
  if (begin_ == end_) begin_ = end_ = 0;
}

IoResult InputBuffer::Fill(int fd, uint32_t dwTimeoutMs, int watchFd, int stopFd) {
  if (end_ == cbCapacity_ && begin_ > 0) {
    memmove(p_.get(), p_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == cbCapacity_) return {IoStatus::Failed, 0, ENOBUFS};
  IoResult result = ReadSome(fd, p_.get() + end_, cbCapacity_ - end_, dwTimeoutMs, watchFd, stopFd);
  if (result.status == IoStatus::Ok) end_ += result.cb;
  return result;
}
