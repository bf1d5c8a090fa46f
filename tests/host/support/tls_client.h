// A TLS client through the proxy for what curl cannot choose: no SNI, ALPN offering
// only h2, several requests on one session read back one by one; and what the
// server's certificate and ALPN answer were.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct TlsClientOptions {
  std::string szServerName;       // SNI; empty: none
  std::vector<std::string> alpn;  // protocols offered; empty: no ALPN
  std::string szCaFile;           // the CA the server's certificate must come from
};

class TlsClient {
 public:
  TlsClient() = default;
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;
  // CONNECT authority through the proxy on the loopback port, then TLS; false with the
  // reason in szError.
  bool Connect(uint16_t wProxyPort, const std::string& authority, const TlsClientOptions& options,
               std::string& szError);
  // The ALPN protocol the server chose ("" for none).
  std::string Alpn() const;
  // The server certificate's subject and issuer, in OpenSSL's one-line form.
  std::string PeerSubject() const;
  std::string PeerIssuer() const;
  bool Send(std::string_view data);
  // One response with a Content-Length or chunked body; "" on failure. The body stays
  // as it came (chunked stays chunked).
  std::string ReadResponse(int timeoutMs = 10000);

 private:
  bool ReadMore(int timeoutMs);

  int fd_ = -1;
  SSL_CTX* pContext_ = nullptr;
  SSL* pSsl_ = nullptr;
  std::string buffer_;
};
