#include "host/proxy/target_uri.h"

#include <strings.h>

namespace {

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '%';
}

// host[:port]; a port is required when bPortRequired.
bool ParseAuthority(std::string_view text, bool bPortRequired, uint16_t wDefaultPort,
                    TargetUri& uri, std::string& szError) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) {
      szError = "unterminated IPv6 address in \"" + std::string(text) + "\"";
      return false;
    }
    // "[::1]:8080" gives the host "::1" and leaves ":8080" as the rest; the colons inside the
    // brackets never reach the port split.
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        szError = "bad authority \"" + std::string(text) + "\"";
        return false;
      }
      port = rest.substr(1);
    }
    if (host.empty() ||
        host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
      szError = "bad IPv6 address in \"" + std::string(text) + "\"";
      return false;
    }
  } else {
    // The first colon splits, so an IPv6 address without brackets leaves colons in the port and
    // fails the digit check below.
    size_t colon = text.find(':');
    host = text.substr(0, colon);
    if (colon != std::string_view::npos) port = text.substr(colon + 1);
    for (char c : host) {
      if (!IsHostChar(c)) {
        szError = "bad host name in \"" + std::string(text) + "\"";
        return false;
      }
    }
  }
  if (host.empty()) {
    szError = "no host in \"" + std::string(text) + "\"";
    return false;
  }
  uri.wPort = wDefaultPort;
  if (!port.empty()) {
    // Five digits at most keep stoul from overflowing or throwing; 0 and values such as 70000 are
    // then refused by range.
    unsigned long value = 0;
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        (value = std::stoul(std::string(port))) == 0 || value > 65535) {
      szError = "bad port in \"" + std::string(text) + "\"";
      return false;
    }
    uri.wPort = static_cast<uint16_t>(value);
  } else if (bPortRequired) {
    szError = "no port in \"" + std::string(text) + "\"";
    return false;
  }
  uri.szHost = std::string(host);
  uri.szAuthority = std::string(text);
  return true;
}

}  // namespace

bool ParseAbsoluteHttpUri(std::string_view text, TargetUri& uri, std::string& szError) {
  constexpr std::string_view kScheme = "http://";
  if (text.size() < kScheme.size() ||
      strncasecmp(text.data(), kScheme.data(), kScheme.size()) != 0) {
    szError = "the request target \"" + std::string(text.substr(0, 200)) +
              "\" is not an absolute http URL";
    return false;
  }
  std::string_view rest = text.substr(kScheme.size());
  // The authority ends at the first of these characters, so an '@' or ':' later in the path or
  // query does not touch the checks on it.
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) {
    szError = "user information in a URL is not supported";
    return false;
  }
  if (!ParseAuthority(authority, false, 80, uri, szError)) return false;
  std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  path = path.substr(0, path.find('#'));
  uri.szPathAndQuery =
      path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
  return true;
}

bool ParseConnectAuthority(std::string_view text, TargetUri& uri, std::string& szError) {
  if (!ParseAuthority(text, true, 0, uri, szError)) return false;
  uri.szPathAndQuery.clear();
  return true;
}

bool ParseInterceptedTarget(std::string_view text, const TargetUri& site, TargetUri& uri,
                            std::string& szError) {
  uri = site;
  if (!text.empty() && text.front() == '/') {
    uri.szPathAndQuery = std::string(text.substr(0, text.find('#')));
    return true;
  }
  constexpr std::string_view kScheme = "https://";
  TargetUri named;
  if (text.size() > kScheme.size() &&
      strncasecmp(text.data(), kScheme.data(), kScheme.size()) == 0) {
    std::string_view rest = text.substr(kScheme.size());
    size_t end = rest.find_first_of("/?#");
    std::string ignored;
    if (ParseAuthority(rest.substr(0, end), false, 443, named, ignored) &&
        strcasecmp(named.szHost.c_str(), site.szTlsName.c_str()) == 0 &&
        named.wPort == site.wPort) {
      std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
      path = path.substr(0, path.find('#'));
      uri.szPathAndQuery =
          path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
      return true;
    }
  }
  szError = "the request target \"" + std::string(text.substr(0, 200)) +
            "\" is not a path on https://" + site.szAuthority;
  return false;
}

std::string UrlOf(const TargetUri& uri) {
  std::string url;
  url.reserve(uri.szAuthority.size() + uri.szPathAndQuery.size() + 8);
  url += uri.bTls ? "https://" : "http://";
  url += uri.szAuthority;
  url += uri.szPathAndQuery;
  return url;
}

std::string OriginKeyOf(const TargetUri& uri) {
  std::string key;
  key.reserve(uri.szHost.size() + 16);
  key += uri.bTls ? "https://" : "http://";
  if (uri.bTls && uri.szTlsName != uri.szHost) {
    key += uri.szTlsName;
    key += '@';
  }
  key += uri.szHost;
  key += ':';
  key += std::to_string(uri.wPort);
  return key;
}
