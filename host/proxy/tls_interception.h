// What webproxy intercepts TLS with: the proxy's CA and the leaves it signs, the hosts
// tunnelled blind instead, and the trust store origins are checked against; loaded
// once at the start from the --tls-* options.
#pragma once

#include <string>
#include <string_view>

#include "host/proxy/leaf_certificates.h"
#include "host/proxy/options.h"
#include "host/proxy/origin_tls.h"
#include "host/proxy/tls_bypass_list.h"

class TlsInterception {
 public:
  // False with the reason in szError (a CA key that others than its owner may read is
  // refused).
  bool Load(const ProxyOptions& options, std::string& szError);

  LeafCertificates& Leaves() { return leaves_; }
  const OriginTls& Origins() const { return origins_; }
  bool Bypassed(std::string_view host) const { return bypass_.Matches(host); }
  size_t BypassCount() const { return bypass_.Size(); }

 private:
  LeafCertificates leaves_;
  OriginTls origins_;
  TlsBypassList bypass_;
};

// The CA key's file as PEM text, refused when it is not a file, cannot be read, or
// its group or others may read or write it. False with the reason in szError.
bool ReadPrivateKeyFile(const std::string& szPath, std::string& text, std::string& szError);
