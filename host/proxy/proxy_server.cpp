#include "host/proxy/proxy_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "host/proxy/error_pages.h"
#include "host/proxy/host_log.h"
#include "host/proxy/listen_socket.h"
#include "host/proxy/socket_io.h"

namespace {

constexpr unsigned kMaxRejecting = 32;
constexpr uint32_t kRejectTimeoutMs = 1000;
constexpr uint32_t kAbortGraceMs = 3000;

void WriteByte(int fd) {
  char c = 1;
  ssize_t ignored = write(fd, &c, 1);
  (void)ignored;
}

}  // namespace

ProxyServer::ProxyServer(const ProxyOptions& options) : options_(options) {
  if (pipe2(stopIdlePipe_, O_CLOEXEC) != 0 || pipe2(abortPipe_, O_CLOEXEC) != 0)
    HostLog("cannot create the stop pipes: %s", strerror(errno));
  shared_.pOptions = &options_;
  shared_.stopIdleFd = stopIdlePipe_[0];
  shared_.abortFd = abortPipe_[0];
  shared_.pbStopping = &bStopping_;
}

ProxyServer::~ProxyServer() {
  if (listenFd_ >= 0) close(listenFd_);
  // The pipes stay open when a connection thread may still use them.
  std::lock_guard<std::mutex> lock(mutex_);
  if (uActive_ == 0 && uRejecting_ == 0) {
    for (int fd : {stopIdlePipe_[0], stopIdlePipe_[1], abortPipe_[0], abortPipe_[1]})
      if (fd >= 0) close(fd);
  }
}

bool ProxyServer::Listen(std::string& szError) {
  listenFd_ = ListenOn(options_.szListenHost, options_.wListenPort, 512, 0, szBound_, szError);
  return listenFd_ >= 0;
}

bool ProxyServer::Serve(const std::vector<FilterModule>& filters, int signalFd) {
  shared_.pFilters = &filters;
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {signalFd, POLLIN, 0}};
    int rc = poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      HostLog("poll failed: %s", strerror(errno));
      break;
    }
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info{};
      ssize_t ignored = read(signalFd, &info, sizeof info);
      (void)ignored;
      HostLog("%s received: stopping", strsignal(static_cast<int>(info.ssi_signo)));
      break;
    }
    if (fds[0].revents & POLLIN) {
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        Accept(fd);
      } else if (errno == EMFILE || errno == ENFILE) {
        HostLog("cannot accept a connection: %s", strerror(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }

  // Stop accepting; connections between requests close at once, requests in
  // flight get the shutdown time-out.
  close(listenFd_);
  listenFd_ = -1;
  bStopping_ = true;
  WriteByte(stopIdlePipe_[1]);
  bool bAllEnded = WaitForConnections(options_.dwShutdownTimeoutMs, signalFd);
  if (!bAllEnded) {
    std::unique_lock<std::mutex> lock(mutex_);
    HostLog("%u connections still busy; ending them", uActive_);
    lock.unlock();
    WriteByte(abortPipe_[1]);
    bAllEnded = WaitForConnections(kAbortGraceMs, -1);
    if (!bAllEnded) HostLog("connections still inside a filter call; stopping without them");
  }
  TerminateFilterModules(filters);
  HostLog("stopped");
  return bAllEnded;
}

bool ProxyServer::WaitForConnections(uint32_t dwMs, int signalFd) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwMs);
  std::unique_lock<std::mutex> lock(mutex_);
  while (uActive_ > 0 || uRejecting_ > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ended_.wait_for(lock, std::chrono::milliseconds(100));
    if (signalFd >= 0) {
      pollfd pfd{signalFd, POLLIN, 0};
      if (poll(&pfd, 1, 0) > 0) {
        signalfd_siginfo info{};
        ssize_t ignored = read(signalFd, &info, sizeof info);
        (void)ignored;
        HostLog("second signal: not waiting for requests in flight");
        return uActive_ == 0 && uRejecting_ == 0;
      }
    }
  }
  return true;
}

void ProxyServer::Accept(int fd) {
  ClientEndpoints endpoints;
  endpoints.fd = fd;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  endpoints.szRemoteAddr = SocketAddressText(addr, endpoints.wRemotePort);
  len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  uint16_t wLocalPort = 0;
  endpoints.szLocalAddr = SocketAddressText(addr, wLocalPort);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  std::unique_lock<std::mutex> lock(mutex_);
  if (uActive_ >= options_.dwMaxConnections) {
    lock.unlock();
    HostLog("client %s:%u: 503, already %u connections", endpoints.szRemoteAddr.c_str(),
            endpoints.wRemotePort, options_.dwMaxConnections);
    Reject(fd);
    return;
  }
  ++uActive_;
  lock.unlock();
  try {
    std::thread([this, endpoints] {
      {
        ClientConnection connection(shared_, endpoints);
        connection.Run();
      }
      std::lock_guard<std::mutex> guard(mutex_);
      --uActive_;
      ended_.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    HostLog("cannot start a thread for a connection: %s", e.what());
    close(fd);
    std::lock_guard<std::mutex> guard(mutex_);
    --uActive_;
  }
}

void ProxyServer::Reject(int fd) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (uRejecting_ >= kMaxRejecting) {
    close(fd);
    return;
  }
  ++uRejecting_;
  lock.unlock();
  auto reject = [this, fd] {
    // Read the request first where it comes quickly, so that closing does not
    // reset the connection before the client has read the page.
    char scratch[8192];
    ReadSome(fd, scratch, sizeof scratch, 200);
    std::string page = BuildErrorPage(503, "The proxy already serves " +
                                               std::to_string(options_.dwMaxConnections) +
                                               " connections; try again later.");
    WriteAll(fd, page.data(), page.size(), kRejectTimeoutMs);
    shutdown(fd, SHUT_WR);
    while (ReadSome(fd, scratch, sizeof scratch, 200).status == IoStatus::Ok) {
    }
    close(fd);
    std::lock_guard<std::mutex> guard(mutex_);
    --uRejecting_;
    ended_.notify_all();
  };
  try {
    std::thread(reject).detach();
  } catch (const std::system_error&) {
    close(fd);
    std::lock_guard<std::mutex> guard(mutex_);
    --uRejecting_;
  }
}
