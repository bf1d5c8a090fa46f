// The client side of webproxy's TLS to origin servers: one context for the process
// with the trust store loaded once, TLS 1.2 at least, ALPN http/1.1, and a session per
// connection that sends SNI and checks the chain and the host name (or IP address).
// Nothing turns the check off.
#pragma once

#include <string>

#include "host/proxy/openssl_handles.h"

class OriginTls {
 public:
  // The trust store: a PEM file, or a folder of certificates in OpenSSL's hashed
  // form (as /etc/ssl/certs). False with the reason in szError.
  bool Init(const std::string& szTrustStore, std::string& szError);
  // A session for an origin whose certificate must name name (a host name or an IP
  // address); null when it cannot be made.
  SSL* NewSession(const std::string& name) const;

 private:
  OpenSslPtr<SSL_CTX> context_;
};
