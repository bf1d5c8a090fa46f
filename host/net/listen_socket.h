// What a host program needs to take connections: a listening TCP socket and the
// numeric text of socket addresses.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

// Binds and listens on szHost:wPort (port 0: a free port), with SO_REUSEADDR;
// iSocketFlags are added to the socket type (SOCK_CLOEXEC always). The socket, and
// in szBound "addr:port" as bound; -1 with the reason otherwise.
int ListenOn(const std::string& szHost, uint16_t wPort, int iBacklog, int iSocketFlags,
             std::string& szBound, std::string& szError);

// The numeric address of a socket address and its port; an IPv4 client of a
// dual-stack socket is shown as its IPv4 address.
std::string SocketAddressText(const sockaddr_storage& addr, uint16_t& wPort);
