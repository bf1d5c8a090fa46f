// A connection's byte stream, the one type every read, write, wait and close of the
// host goes through: a plain TCP socket, or TLS over it once StartTls has been called.
// TLS runs on the socket's descriptor directly (OpenSSL's socket BIO, the descriptor
// non-blocking): each member picks the layer once per call, never per byte, and no
// call is virtual.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "host/net/socket_io.h"

struct ssl_st;

class Stream {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using executor_type = Socket::executor_type;

  explicit Stream(boost::asio::io_context& io) : socket_(io) {}
  Stream(Stream&&) = default;
  Stream& operator=(Stream&&) = default;
  ~Stream();

  // Takes over a connected socket's descriptor (a new client connection).
  bool Assign(int fd, bool bIpv6);

  // Asio's AsyncReadStream and AsyncWriteStream, for its composed operations: the
  // plain socket only (a tunnel); reads and writes of a TLS stream go through TimedIo.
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
  template <typename Token>
  auto async_wait_writable(Token&& token) {
    return socket_.async_wait(Socket::wait_write, std::forward<Token>(token));
  }

  // Writes what the stream takes at once, without waiting: the bytes written, and in
  // *pErrno what stopped it (EAGAIN when it took no more).
  size_t TryWrite(const OutBytes& data, int* pErrno);

  // TLS from now on over the connection: pSsl (taken over, its handshake not yet
  // made) runs on the socket; prefix: the peer's bytes read already, which TLS reads
  // first.
  void StartTls(ssl_st* pSsl, std::string_view prefix = {});
  bool IsTls() const { return tls_ != nullptr; }
  ssl_st* Tls() const { return tls_.get(); }
  // What a TLS step came to: done, blocked until the socket can be read or written,
  // the peer's end, or a failure.
  enum class TlsStep { Done, WantRead, WantWrite, Eof, Failed };
  // One step of the TLS handshake; on a failure szError says why.
  TlsStep Handshake(std::string& szError);
  // Reads what TLS has at once into p (room cb): *pcb bytes; on a failure *pErrno.
  TlsStep ReadNow(char* p, size_t cb, size_t* pcb, int* pErrno);
  // Whether TLS holds bytes read from the socket that it has not handed out yet.
  bool TlsPending() const;
  // Gives back TLS's record buffers while the connection is idle (they come back with
  // the next read or write); nothing for a plain stream.
  void ReleaseBuffers();
  // Whether the last TLS write that took nothing waits for the socket to be readable.
  bool TlsWriteWantsRead() const { return bWriteWantsRead_; }

  // The TCP connection beneath: connecting, socket options.
  Socket& Transport() { return socket_; }
  bool IsOpen() const { return socket_.is_open(); }
  // The descriptor, for what only asks the kernel (a peek, the silent list's shutdown).
  int Handle() { return socket_.native_handle(); }
  // Ends the waits in progress: they complete with operation_aborted.
  void Cancel();
  // Sends the end of the stream (TLS: its close_notify first); reading goes on.
  void ShutdownSend();
  void Close();

  // Whether the peer has closed or reset its connection (bytes it sent meanwhile, a
  // pipelined request, do not count).
  bool PeerClosed();
  // Whether a connection is quiet: open, nothing to read, no end or error pending. A
  // connection that is not quiet must not carry another request.
  bool IsQuiet();

  // Moves the connection (and its TLS session) into to, a stream of another loop (a
  // kept origin connection taken over); false when it cannot move (it is closed then).
  bool MoveInto(Stream& to);

 private:
  struct TlsFree {
    void operator()(ssl_st* pSsl) const;
  };
  // The peer's bytes read before TLS started have all gone to it: TLS reads the socket.
  bool ReadSocketNext();

  Socket socket_;
  std::unique_ptr<ssl_st, TlsFree> tls_;
  bool bPrefix_ = false;  // TLS still reads bytes read before it started
  bool bWriteWantsRead_ = false;
};
