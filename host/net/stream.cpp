#include "host/net/stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

bool Stream::Assign(int fd, bool bIpv6) {
  boost::system::error_code ec;
  socket_.assign(bIpv6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4(), fd, ec);
  return !ec;
}

size_t Stream::TryWrite(const OutBytes& data, int* pErrno) {
  return WriteWithoutWaiting(socket_.native_handle(), data, pErrno);
}

void Stream::Cancel() {
  boost::system::error_code ignored;
  if (socket_.is_open()) socket_.cancel(ignored);
}

void Stream::ShutdownSend() {
  boost::system::error_code ignored;
  socket_.shutdown(Socket::shutdown_send, ignored);
}

void Stream::Close() {
  boost::system::error_code ignored;
  if (socket_.is_open()) socket_.close(ignored);
}

bool Stream::PeerClosed() {
  char c;
  ssize_t got = recv(socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got == 0) return true;
  return got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

bool Stream::IsQuiet() { return ::IsQuiet(socket_.native_handle()); }

bool Stream::MoveInto(Stream& to) {
  boost::system::error_code ec;
  auto protocol = socket_.local_endpoint(ec).protocol();
  if (ec) return false;
  int fd = socket_.release(ec);
  if (ec) return false;
  to.Close();
  to.socket_.assign(protocol, fd, ec);
  if (!ec) return true;
  ::close(fd);
  return false;
}
