// The request target of a proxied request: an absolute http URI, or the
// authority of a CONNECT request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct TargetUri {
  std::string szHost;  // without brackets for an IPv6 literal
  uint16_t wPort = 80;
  bool bTls = false;           // https: TLS to the origin
  std::string szTlsName;       // with TLS: the name the origin's certificate must carry
  std::string szAuthority;     // host[:port] as it goes into the Host field
  std::string szPathAndQuery;  // origin-form: "/" at least, no fragment
};

// "http://host[:port][/path][?query]"; the scheme in any case; no user info.
// False with the reason in szError otherwise.
bool ParseAbsoluteHttpUri(std::string_view text, TargetUri& uri, std::string& szError);

// "host:port" of a CONNECT request; the port is required.
bool ParseConnectAuthority(std::string_view text, TargetUri& uri, std::string& szError);

// The target of a request inside an intercepted TLS connection to site (an https
// TargetUri without a path): origin-form "/path?query", or the absolute https URL of
// that same site. False with the reason in szError otherwise.
bool ParseInterceptedTarget(std::string_view text, const TargetUri& site, TargetUri& uri,
                            std::string& szError);

// The URL the filters are shown: "scheme://authority/path".
std::string UrlOf(const TargetUri& uri);

// The key of an origin's kept connections: scheme, host and port (and for TLS the
// name checked, when it is not the host).
std::string OriginKeyOf(const TargetUri& uri);
