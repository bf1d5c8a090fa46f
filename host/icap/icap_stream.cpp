/*
 * Keeps the unread bytes of a non-blocking socket in one fixed block, between begin_ and end_.
 * Fill appends at end_ and Consume advances begin_. Fill tries recv first and turns to
 * WaitReadable only when nothing has arrived; Linger drains the peer through Fill before the
 * destructor closes the socket.
 */
#include "host/icap/icap_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

IcapStream::IcapStream(int fd, size_t cbCapacity)
    : fd_(fd), p_(new char[cbCapacity]), cbCapacity_(cbCapacity) {}

IcapStream::~IcapStream() {
  if (fd_ >= 0) close(fd_);
}

void IcapStream::Consume(size_t cb) {
  // cb must not exceed Data().size(), or begin_ passes end_.
  begin_ += cb;
  if (begin_ == end_) begin_ = end_ = 0;
}

IoResult IcapStream::WaitReadable(uint32_t dwTimeoutMs, int stopFd) {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd, POLLIN, 0}};
  nfds_t n = stopFd >= 0 ? 2 : 1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwTimeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A retry after EINTR waits only for what is left until the deadline.
    int rc = poll(fds, n, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return {IoStatus::Failed, 0, errno};
    if (rc == 0) return {IoStatus::TimedOut, 0, 0};
    if (n == 2 && (fds[1].revents & POLLIN) != 0) return {IoStatus::Stopped, 0, 0};
    return {IoStatus::Ok, 0, 0};
  }
}

IoResult IcapStream::Fill(uint32_t dwTimeoutMs, int stopFd) {
  // Unread bytes move only when the tail is full: with capacity 100 and begin_ 30, end_ drops to
  // 70. Views taken from Data() before this no longer hold.
  if (begin_ > 0 && end_ == cbCapacity_) {
    memmove(p_.get(), p_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == cbCapacity_) return {IoStatus::Failed, 0, ENOBUFS};
  for (;;) {
    ssize_t got = recv(fd_, p_.get() + end_, cbCapacity_ - end_, 0);
    if (got > 0) {
      end_ += static_cast<size_t>(got);
      return {IoStatus::Ok, static_cast<size_t>(got), 0};
    }
    if (got == 0) return {IoStatus::Eof, 0, 0};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {IoStatus::Failed, 0, errno};
    IoResult wait = WaitReadable(dwTimeoutMs, stopFd);
    if (wait.status != IoStatus::Ok) return wait;
  }
}

bool IcapStream::Write(std::string_view bytes, uint32_t dwTimeoutMs) {
  return WriteAll(fd_, bytes.data(), bytes.size(), dwTimeoutMs).status == IoStatus::Ok;
}

void IcapStream::Linger(uint32_t dwLingerMs, int stopFd) {
  shutdown(fd_, SHUT_WR);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwLingerMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    // Emptying the buffer leaves room for each read, so Fill cannot stop with ENOBUFS.
    Clear();
    IoResult got = Fill(static_cast<uint32_t>(left.count()), stopFd);
    if (got.status != IoStatus::Ok) return;
  }
}
