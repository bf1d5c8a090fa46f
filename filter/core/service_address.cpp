/*
 * Turns the text of a setting into address records, and those into socket addresses to connect to.
 * Parsing touches no network: it sorts a text into a local path or a host with a port and checks
 * its form; a list goes piece by piece through the same parser. Resolving is a separate, later
 * step that relies on the path length checked in parsing and asks getaddrinfo for TCP hosts.
 * Failures return false with a reason in *error.
 */
#include "filter/core/service_address.h"

#include <netdb.h>
#include <sys/un.h>

#include <cstring>
#include <memory>

namespace {

bool Fail(std::string* error, const std::string& why) {
  *error = why;
  return false;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool ParsePort(std::string_view digits, uint16_t* port) {
  // At most five digits keep the value below 100000, so the sum cannot overflow; "00080" passes as
  // 80, "000080" does not.
  if (digits.empty() || digits.size() > 5) return false;
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

bool ParseServiceAddress(std::string_view text, ServiceAddress* address, std::string* error) {
  text = Trimmed(text);
  *address = ServiceAddress{};
  address->szText = std::string(text);
  std::string_view path = text;
  if (path.starts_with("unix:")) path.remove_prefix(5);
  if (path.starts_with("/")) {
    // The field must also hold the terminating zero, hence >=; ResolveServiceAddress copies the
    // path relying on this bound.
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
      return Fail(error, "a socket path has at most 107 bytes");
    }
    address->bLocal = true;
    address->szPath = std::string(path);
    return true;
  }
  // Without this, "unix:80" would pass below as port 80 on a host named unix.
  if (text.starts_with("unix:")) return Fail(error, "unix: must be followed by an absolute path");
  // The last colon parts off the port: "[::1]:6379" gives the host "[::1]", stored without its
  // brackets, while "::1:6379" leaves a colon in the host and is refused.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Fail(error, "neither host:port nor a socket path");
  std::string_view host = text.substr(0, colon);
  if (host.starts_with("[") && host.ends_with("]")) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Fail(error, "an IPv6 address is written in brackets: [address]:port");
  }
  if (host.empty()) return Fail(error, "the host is missing");
  for (char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || c == '[' || c == ']' || c == '/') {
      return Fail(error, "the host holds a character no host name has");
    }
  }
  if (!ParsePort(text.substr(colon + 1), &address->wPort)) {
    return Fail(error, "the port is not a number from 1 to 65535");
  }
  address->szHost = std::string(host);
  return true;
}

bool ParseServiceAddressList(std::string_view text, std::vector<ServiceAddress>* addresses,
                             std::string* error) {
  addresses->clear();
  while (true) {
    const size_t comma = text.find(',');
    ServiceAddress address;
    std::string why;
    // Without a comma, substr takes the whole rest. An empty piece, as after a trailing comma,
    // fails the parse; the addresses read before it stay in the list.
    const std::string_view piece = text.substr(0, comma);
    if (!ParseServiceAddress(piece, &address, &why)) {
      return Fail(error, "\"" + std::string(Trimmed(piece)) + "\": " + why);
    }
    addresses->push_back(std::move(address));
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

bool ResolveServiceAddress(const ServiceAddress& address, std::vector<Endpoint>* endpoints,
                           std::string* error) {
  endpoints->clear();
  if (address.bLocal) {
    Endpoint endpoint;
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    std::memcpy(local.sun_path, address.szPath.data(), address.szPath.size());
    std::memcpy(&endpoint.address, &local, sizeof local);
    // The length covers the path and its zero, which the zeroed record supplies: on Linux
    // "/run/redis.sock" gives 2 + 15 + 1 = 18.
    endpoint.cbAddress =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.szPath.size() + 1);
    endpoint.iFamily = AF_UNIX;
    endpoints->push_back(endpoint);
    return true;
  }
  addrinfo hints{};
  // With no socket type set, getaddrinfo would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(address.wPort);
  const int result = getaddrinfo(address.szHost.c_str(), port.c_str(), &hints, &found);
  if (result != 0) return Fail(error, gai_strerror(result));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(found, &freeaddrinfo);
  for (const addrinfo* it = found; it != nullptr; it = it->ai_next) {
    if (it->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Endpoint endpoint;
    std::memcpy(&endpoint.address, it->ai_addr, it->ai_addrlen);
    endpoint.cbAddress = it->ai_addrlen;
    endpoint.iFamily = it->ai_family;
    endpoints->push_back(endpoint);
  }
  // Also reached when the results were all skipped as too large.
  if (endpoints->empty()) return Fail(error, "no address found");
  return true;
}
