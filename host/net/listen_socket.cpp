/*
 * Opens listening TCP sockets and turns socket addresses into text. ListenOn keeps the first
 * resolved address that can be bound and listened on, then reads back what the system assigned, so
 * that port 0 is reported as the real port.
 */
#include "host/net/listen_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

std::string SocketAddressText(const sockaddr_storage& addr, uint16_t& wPort) {
  char szHost[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    auto* p = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &p->sin_addr, szHost, sizeof szHost);
    wPort = ntohs(p->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* p = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &p->sin6_addr, szHost, sizeof szHost);
    wPort = ntohs(p->sin6_port);
    if (strncmp(szHost, "::ffff:", 7) == 0 && strchr(szHost + 7, '.') != nullptr)
      memmove(szHost, szHost + 7, strlen(szHost + 7) + 1);
  }
  return szHost;
}

int ListenOn(const std::string& szHost, uint16_t wPort, int iBacklog, int iSocketFlags,
             std::string& szBound, std::string& szError) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* pList = nullptr;
  std::string szPort = std::to_string(wPort);
  int rc = getaddrinfo(szHost.c_str(), szPort.c_str(), &hints, &pList);
  if (rc != 0) {
    szError = "cannot resolve " + szHost + ": " + gai_strerror(rc);
    return -1;
  }
  int listenFd = -1;
  std::string szWhy = "no address";
  for (addrinfo* p = pList; p != nullptr && listenFd < 0; p = p->ai_next) {
    // Close-on-exec keeps the socket out of programs the process starts; the caller's flags, such
    // as SOCK_NONBLOCK, join the type.
    int fd = socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC | iSocketFlags, p->ai_protocol);
    if (fd < 0) {
      szWhy = strerror(errno);
      continue;
    }
    int one = 1;
    // Without this a restart could fail to bind while old connections linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, p->ai_addr, p->ai_addrlen) != 0 || listen(fd, iBacklog) != 0) {
      // Taken before close, which may change errno. A later address's failure replaces it, so the
      // last one is reported.
      szWhy = strerror(errno);
      close(fd);
      continue;
    }
    listenFd = fd;
  }
  freeaddrinfo(pList);
  if (listenFd < 0) {
    szError = "cannot listen on " + szHost + ":" + szPort + ": " + szWhy;
    return -1;
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  getsockname(listenFd, reinterpret_cast<sockaddr*>(&bound), &len);
  uint16_t wBoundPort = 0;
  std::string szBoundHost = SocketAddressText(bound, wBoundPort);
  szBound = (bound.ss_family == AF_INET6 ? "[" + szBoundHost + "]" : szBoundHost) + ":" +
            std::to_string(wBoundPort);
  return listenFd;
}
