/*
 * Opens a tunnel through the loopback proxy with a plain CONNECT, then runs a TLS handshake over
 * the same socket. Connect comes first and once per object, since it fills the handles the other
 * methods use and the destructor frees. Decrypted bytes collect in buffer_, from which
 * ReadResponse cuts one whole response at a time, calling ReadMore while the buffer holds less.
 */
#include "tests/host/support/tls_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "tests/host/support/raw_client.h"

namespace {

std::string NameText(X509_NAME* pName) {
  if (pName == nullptr) return "";
  char text[512];
  X509_NAME_oneline(pName, text, sizeof(text));
  return text;
}

}  // namespace

TlsClient::~TlsClient() {
  // Both free functions accept null, so this also cleans up after a Connect that failed halfway.
  // SSL_set_fd leaves the socket to its caller, hence the separate close.
  SSL_free(pSsl_);
  SSL_CTX_free(pContext_);
  if (fd_ >= 0) close(fd_);
}

bool TlsClient::Connect(uint16_t wProxyPort, const std::string& authority,
                        const TlsClientOptions& options, std::string& szError) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(wProxyPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    szError = std::string("connect: ") + strerror(errno);
    return false;
  }
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
  if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    szError = "cannot send CONNECT";
    return false;
  }
  // The proxy's answer, byte by byte: nothing of the TLS that follows is read here.
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1 || recv(fd_, &c, 1, 0) != 1) {
      szError = "no answer to CONNECT: " + head;
      return false;
    }
    head += c;
  }
  if (StatusOf(head) != 200) {
    szError = "CONNECT answered: " + head;
    return false;
  }
  // The socket stays blocking, so this limits each wait for bytes inside SSL_connect and SSL_read
  // to ten seconds.
  timeval timeout{10, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  pContext_ = SSL_CTX_new(TLS_client_method());
  // With no callback, a certificate chain that does not verify against the CA file makes
  // SSL_connect fail.
  SSL_CTX_set_verify(pContext_, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_file(pContext_, options.szCaFile.c_str()) != 1) {
    szError = "cannot load " + options.szCaFile;
    return false;
  }
  if (!options.alpn.empty()) {
    // ALPN's wire form puts a length byte before each name: "h2" and "http/1.1" become 3 + 9 = 12
    // bytes. A name must therefore have 1 to 255 characters.
    std::string wire;
    for (const std::string& protocol : options.alpn)
      wire += static_cast<char>(protocol.size()) + protocol;
    SSL_CTX_set_alpn_protos(pContext_, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
  pSsl_ = SSL_new(pContext_);
  SSL_set_fd(pSsl_, fd_);
  if (!options.szServerName.empty()) SSL_set_tlsext_host_name(pSsl_, options.szServerName.c_str());
  if (SSL_connect(pSsl_) != 1) {
    unsigned long code = ERR_get_error();
    szError = std::string("TLS: ") + (code != 0 ? ERR_reason_error_string(code) : "failed");
    long verify = SSL_get_verify_result(pSsl_);
    if (verify != X509_V_OK) szError += std::string(": ") + X509_verify_cert_error_string(verify);
    return false;
  }
  return true;
}

std::string TlsClient::Alpn() const {
  const unsigned char* pData = nullptr;
  unsigned cb = 0;
  SSL_get0_alpn_selected(pSsl_, &pData, &cb);
  return std::string(reinterpret_cast<const char*>(pData), cb);
}

std::string TlsClient::PeerSubject() const {
  // The get0 call lends the certificate without a new reference, so it must not be freed here.
  X509* pCert = SSL_get0_peer_certificate(pSsl_);
  return pCert != nullptr ? NameText(X509_get_subject_name(pCert)) : "";
}

std::string TlsClient::PeerIssuer() const {
  X509* pCert = SSL_get0_peer_certificate(pSsl_);
  return pCert != nullptr ? NameText(X509_get_issuer_name(pCert)) : "";
}

bool TlsClient::Send(std::string_view data) {
  return SSL_write(pSsl_, data.data(), static_cast<int>(data.size())) ==
         static_cast<int>(data.size());
}

bool TlsClient::ReadMore(int timeoutMs) {
  // Poll sees only the socket; bytes OpenSSL has already decrypted would not wake it, so they are
  // read without waiting.
  if (SSL_pending(pSsl_) == 0) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return false;
  }
  char chunk[16384];
  int got = SSL_read(pSsl_, chunk, sizeof(chunk));
  if (got <= 0) return false;
  buffer_.append(chunk, static_cast<size_t>(got));
  return true;
}

std::string TlsClient::ReadResponse(int timeoutMs) {
  for (;;) {
    size_t headEnd = buffer_.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      std::string head = buffer_.substr(0, headEnd + 4);
      std::string lower = head;
      for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      size_t cbWhole = 0;
      if (lower.find("transfer-encoding: chunked") != std::string::npos) {
        // A cbUsed still 0 after Dechunk means the body is not complete yet, and the loop reads
        // on.
        size_t cbUsed = 0;
        Dechunk(std::string_view(buffer_).substr(headEnd + 4), &cbUsed);
        if (cbUsed != 0) cbWhole = headEnd + 4 + cbUsed;
      } else {
        size_t at = lower.find("content-length:");
        // The field name with its colon is 15 characters, and stoul skips the blank after it.
        // Without the field the body counts as empty.
        size_t cbBody = at == std::string::npos ? 0 : std::stoul(lower.substr(at + 15));
        if (buffer_.size() >= headEnd + 4 + cbBody) cbWhole = headEnd + 4 + cbBody;
      }
      if (cbWhole != 0) {
        std::string response = buffer_.substr(0, cbWhole);
        // Only this response goes; bytes of the next one stay for the following call.
        buffer_.erase(0, cbWhole);
        return response;
      }
    }
    // The timeout applies to each read, not to the whole response. On failure a partial response
    // stays in buffer_.
    if (!ReadMore(timeoutMs)) return "";
  }
}
