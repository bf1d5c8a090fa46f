// Addresses of the services the filter talks to (Redis, clamd), as settings write them:
// "unix:/path" or "/path" for a local socket, "host:port" or "[v6 address]:port" for TCP.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct ServiceAddress {
  bool bLocal = false;  // a Unix socket at szPath
  std::string szPath;
  std::string szHost;
  uint16_t wPort = 0;
  std::string szText;  // as the setting wrote it, for log lines
};

// False, with *error saying why, for a text that is none of the forms above.
bool ParseServiceAddress(std::string_view text, ServiceAddress* address, std::string* error);
// A comma-separated list of addresses (blanks around each ignored); false at the first
// one that does not parse, or for an empty list.
bool ParseServiceAddressList(std::string_view text, std::vector<ServiceAddress>* addresses,
                             std::string* error);

// One socket address to connect to.
struct Endpoint {
  sockaddr_storage address{};
  socklen_t cbAddress = 0;
  int iFamily = AF_UNSPEC;
};

// The endpoints of an address (a host name may give several). A numeric host or a local
// path answers at once; a name asks the resolver, which may take long: call it where no
// request waits. False with *error when nothing was found.
bool ResolveServiceAddress(const ServiceAddress& address, std::vector<Endpoint>* endpoints,
                           std::string* error);
