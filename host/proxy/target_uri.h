// The request target of a proxied request: an absolute http URI, or the
// authority of a CONNECT request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct TargetUri {
  std::string szHost;  // without brackets for an IPv6 literal
  uint16_t wPort = 80;
  std::string szAuthority;     // host[:port] as it goes into the Host field
  std::string szPathAndQuery;  // origin-form: "/" at least, no fragment
};

// "http://host[:port][/path][?query]"; the scheme in any case; no user info.
// False with the reason in szError otherwise.
bool ParseAbsoluteHttpUri(std::string_view text, TargetUri& uri, std::string& szError);

// "host:port" of a CONNECT request; the port is required.
bool ParseConnectAuthority(std::string_view text, TargetUri& uri, std::string& szError);
