#include "host/net/stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// One TLS record's worth of plaintext: smaller writes of several pieces go in one.
constexpr size_t kJoinedWrite = 16384;

// Why a TLS call failed, in words: OpenSSL's reason, and the certificate check's
// result when the peer's certificate failed it.
std::string FailureText(SSL* pSsl, int iError) {
  if (iError == SSL_ERROR_SYSCALL) {
    unsigned long code = ERR_get_error();
    if (code != 0)
      return ERR_reason_error_string(code) ? ERR_reason_error_string(code) : "TLS error";
    if (errno != 0) return strerror(errno);
    return "the connection ended in the middle of the handshake";
  }
  if (iError == SSL_ERROR_ZERO_RETURN) return "the peer closed the TLS session";
  unsigned long code = ERR_peek_last_error();
  const char* szReason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  std::string text = szReason != nullptr ? szReason : "TLS error";
  ERR_clear_error();
  if (ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    long verify = SSL_get_verify_result(pSsl);
    if (verify != X509_V_OK) text += std::string(": ") + X509_verify_cert_error_string(verify);
  }
  return text;
}

}  // namespace

void Stream::TlsFree::operator()(ssl_st* pSsl) const { SSL_free(pSsl); }

Stream::~Stream() = default;

bool Stream::Assign(int fd, bool bIpv6) {
  boost::system::error_code ec;
  socket_.assign(bIpv6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4(), fd, ec);
  return !ec;
}

void Stream::StartTls(ssl_st* pSsl, std::string_view prefix) {
  tls_.reset(pSsl);
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
  const int fd = socket_.native_handle();
  BIO* pWrite = BIO_new_socket(fd, BIO_NOCLOSE);
  BIO* pRead = nullptr;
  bPrefix_ = !prefix.empty();
  if (bPrefix_) {
    pRead = BIO_new(BIO_s_mem());
    BIO_write(pRead, prefix.data(), static_cast<int>(prefix.size()));
    BIO_set_mem_eof_return(pRead, -1);  // drained: "retry", and the socket follows
  } else {
    pRead = BIO_new_socket(fd, BIO_NOCLOSE);
  }
  SSL_set_bio(pSsl, pRead, pWrite);
}

bool Stream::ReadSocketNext() {
  if (!bPrefix_ || BIO_ctrl_pending(SSL_get_rbio(tls_.get())) != 0) return false;
  bPrefix_ = false;
  SSL_set0_rbio(tls_.get(), BIO_new_socket(socket_.native_handle(), BIO_NOCLOSE));
  return true;
}

Stream::TlsStep Stream::Handshake(std::string& szError) {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int r = SSL_do_handshake(tls_.get());
    if (r == 1) return TlsStep::Done;
    int iError = SSL_get_error(tls_.get(), r);
    if (iError == SSL_ERROR_WANT_READ) {
      if (ReadSocketNext()) continue;
      return TlsStep::WantRead;
    }
    if (iError == SSL_ERROR_WANT_WRITE) return TlsStep::WantWrite;
    szError = FailureText(tls_.get(), iError);
    return TlsStep::Failed;
  }
}

Stream::TlsStep Stream::ReadNow(char* p, size_t cb, size_t* pcb, int* pErrno) {
  *pcb = 0;
  while (*pcb < cb) {
    ERR_clear_error();
    errno = 0;
    int r = SSL_read(tls_.get(), p + *pcb, static_cast<int>(std::min<size_t>(cb - *pcb, 1 << 30)));
    if (r > 0) {
      *pcb += static_cast<size_t>(r);
      // More only while TLS holds bytes already: another read of the socket now would
      // mostly find nothing.
      if (SSL_has_pending(tls_.get()) == 1 || bPrefix_) continue;
      return TlsStep::Done;
    }
    int iError = SSL_get_error(tls_.get(), r);
    if (iError == SSL_ERROR_WANT_READ && ReadSocketNext()) continue;
    if (*pcb != 0) return TlsStep::Done;
    switch (iError) {
      case SSL_ERROR_WANT_READ:
        return TlsStep::WantRead;
      case SSL_ERROR_WANT_WRITE:
        return TlsStep::WantWrite;
      case SSL_ERROR_ZERO_RETURN:
        return TlsStep::Eof;
      case SSL_ERROR_SYSCALL:
        // An end without close_notify is an end all the same (HTTP frames its own).
        if (errno == 0 && ERR_peek_error() == 0) return TlsStep::Eof;
        *pErrno = errno != 0 ? errno : EPROTO;
        ERR_clear_error();
        return TlsStep::Failed;
      default:
        *pErrno = EPROTO;
        ERR_clear_error();
        return TlsStep::Failed;
    }
  }
  return TlsStep::Done;
}

void Stream::ReleaseBuffers() {
  if (tls_) SSL_free_buffers(tls_.get());  // refused while it holds bytes not read yet
}

bool Stream::TlsPending() const { return tls_ != nullptr && SSL_has_pending(tls_.get()) == 1; }

size_t Stream::TryWrite(const OutBytes& data, int* pErrno) {
  if (!tls_) return WriteWithoutWaiting(socket_.native_handle(), data, pErrno);
  *pErrno = 0;
  bWriteWantsRead_ = false;
  // Pieces that fit one record go in one (a head and a short body, a chunk's framing).
  char joined[kJoinedWrite];
  OutBytes one = data;
  const size_t cbAll = data.Size();
  if (cbAll <= sizeof(joined) && !data.parts[1].empty()) {
    size_t at = 0;
    for (std::string_view part : data.parts) {
      if (part.empty()) continue;  // an empty piece may have no bytes at all
      memcpy(joined + at, part.data(), part.size());
      at += part.size();
    }
    one = OutBytes(std::string_view(joined, cbAll));
  }
  size_t cbDone = 0;
  for (std::string_view part : one.parts) {
    size_t at = 0;
    while (at < part.size()) {
      ERR_clear_error();
      errno = 0;
      int r = SSL_write(tls_.get(), part.data() + at,
                        static_cast<int>(std::min<size_t>(part.size() - at, 1 << 30)));
      if (r > 0) {
        at += static_cast<size_t>(r);
        cbDone += static_cast<size_t>(r);
        continue;
      }
      int iError = SSL_get_error(tls_.get(), r);
      if (iError == SSL_ERROR_WANT_WRITE || iError == SSL_ERROR_WANT_READ) {
        bWriteWantsRead_ = iError == SSL_ERROR_WANT_READ;
        *pErrno = EAGAIN;
      } else {
        *pErrno = iError == SSL_ERROR_SYSCALL && errno != 0 ? errno : EPIPE;
        ERR_clear_error();
      }
      return cbDone;
    }
  }
  return cbDone;
}

void Stream::Cancel() {
  boost::system::error_code ignored;
  if (socket_.is_open()) socket_.cancel(ignored);
}

void Stream::ShutdownSend() {
  boost::system::error_code ignored;
  if (tls_ && SSL_is_init_finished(tls_.get())) {
    ERR_clear_error();
    SSL_shutdown(tls_.get());
    ERR_clear_error();
  }
  socket_.shutdown(Socket::shutdown_send, ignored);
}

void Stream::Close() {
  boost::system::error_code ignored;
  if (tls_) {
    // A session that ends is told so (close_notify); the socket takes it or not.
    if (SSL_is_init_finished(tls_.get()) && socket_.is_open()) {
      ERR_clear_error();
      SSL_shutdown(tls_.get());
      ERR_clear_error();
    }
    tls_.reset();
    bPrefix_ = false;
  }
  if (socket_.is_open()) socket_.close(ignored);
}

bool Stream::PeerClosed() {
  char c;
  ssize_t got = recv(socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got == 0) return true;
  if (got < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  if (!tls_ || !SSL_is_init_finished(tls_.get())) return false;
  // Bytes under TLS may be its close_notify: TLS takes the records at hand, and keeps
  // what they hold for the next read.
  ERR_clear_error();
  int r = SSL_peek(tls_.get(), &c, 1);
  if (r > 0) return false;
  int iError = SSL_get_error(tls_.get(), r);
  ERR_clear_error();
  return iError != SSL_ERROR_WANT_READ && iError != SSL_ERROR_WANT_WRITE;
}

bool Stream::IsQuiet() {
  if (!tls_) return ::IsQuiet(socket_.native_handle());
  if (SSL_has_pending(tls_.get()) == 1) return false;
  // What a TLS peer sends unasked may be TLS's own (a TLS 1.3 session ticket after
  // the handshake): TLS takes it; only bytes of the peer's own, or its end, count.
  char c;
  ERR_clear_error();
  int r = SSL_peek(tls_.get(), &c, 1);
  if (r > 0) return false;
  int iError = SSL_get_error(tls_.get(), r);
  ERR_clear_error();
  // Waiting to read, TLS found the socket empty (it reads ahead all that has arrived).
  return iError == SSL_ERROR_WANT_READ;
}

bool Stream::MoveInto(Stream& to) {
  boost::system::error_code ec;
  auto protocol = socket_.local_endpoint(ec).protocol();
  if (ec) return false;
  int fd = socket_.release(ec);
  if (ec) return false;
  to.Close();
  to.socket_.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    tls_.reset();
    return false;
  }
  // The session's BIOs name the descriptor, which stays the same.
  to.tls_ = std::move(tls_);
  to.bPrefix_ = bPrefix_;
  bPrefix_ = false;
  if (to.tls_) to.socket_.non_blocking(true, ec);
  return true;
}
