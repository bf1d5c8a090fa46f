// A connection's byte stream, the one type every read, write, wait and close of the
// host goes through: a plain TCP socket today. A TLS layer (Asio's ssl::stream over
// the same socket) is added here and nowhere else: each member then picks the layer
// once per call, never per byte, and no call is virtual.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <utility>

#include "host/net/socket_io.h"

class Stream {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using executor_type = Socket::executor_type;

  explicit Stream(boost::asio::io_context& io) : socket_(io) {}
  Stream(Stream&&) = default;
  Stream& operator=(Stream&&) = default;

  // Takes over a connected socket's descriptor (a new client connection).
  bool Assign(int fd, bool bIpv6);

  // Asio's AsyncReadStream and AsyncWriteStream, for its composed operations.
  executor_type get_executor() { return socket_.get_executor(); }
  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }
  // Waits until the peer's bytes (or its end) can be read, without reading.
  template <typename Token>
  auto async_wait_readable(Token&& token) {
    return socket_.async_wait(Socket::wait_read, std::forward<Token>(token));
  }

  // Writes what the stream takes at once, without waiting: the bytes written, and in
  // *pErrno what stopped it (EAGAIN when it took no more).
  size_t TryWrite(const OutBytes& data, int* pErrno);

  // The TCP connection beneath: connecting, socket options.
  Socket& Transport() { return socket_; }
  bool IsOpen() const { return socket_.is_open(); }
  // The descriptor, for what only asks the kernel (a peek, the silent list's shutdown).
  int Handle() { return socket_.native_handle(); }
  // Ends the waits in progress: they complete with operation_aborted.
  void Cancel();
  // Sends the end of the stream; reading goes on.
  void ShutdownSend();
  void Close();

  // Whether the peer has closed or reset its connection (bytes it sent meanwhile, a
  // pipelined request, do not count).
  bool PeerClosed();
  // Whether a connection is quiet: open, nothing to read, no end or error pending. A
  // connection that is not quiet must not carry another request.
  bool IsQuiet();

  // Moves the connection into to, a stream of another loop (a kept origin connection
  // taken over); false when it cannot move (it is closed then).
  bool MoveInto(Stream& to);

 private:
  Socket socket_;
};
