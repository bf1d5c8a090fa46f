#include "host/icap/icap_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "host/common/host_log.h"
#include "host/icap/icap_response.h"
#include "host/net/listen_socket.h"

namespace {

constexpr unsigned kMaxRejecting = 32;
// Connections closed to make room end at once; this bound keeps their threads few.
constexpr unsigned kMaxClosing = 32;
constexpr uint32_t kRejectTimeoutMs = 1000;
constexpr uint32_t kAbortGraceMs = 3000;

void Notify(int fd) {
  char c = 1;
  ssize_t ignored = write(fd, &c, 1);
  (void)ignored;
}

bool ReadSignal(int signalFd, int iWaitMs) {
  pollfd pfd{signalFd, POLLIN, 0};
  if (poll(&pfd, 1, iWaitMs) <= 0) return false;
  signalfd_siginfo info{};
  ssize_t ignored = read(signalFd, &info, sizeof info);
  (void)ignored;
  HostLog("%s received: stopping", strsignal(static_cast<int>(info.ssi_signo)));
  return true;
}

}  // namespace

IcapServer::IcapServer(const IcapOptions& options, SignatureTag& tag)
    : options_(options), allowed_(options.allowed.empty() ? LoopbackRanges() : options.allowed) {
  if (pipe2(stopIdlePipe_, O_CLOEXEC) != 0 || pipe2(abortPipe_, O_CLOEXEC) != 0)
    HostLog("cannot create the stop pipes: %s", strerror(errno));
  shared_.pOptions = &options_;
  shared_.pTag = &tag;
  shared_.stopIdleFd = stopIdlePipe_[0];
  shared_.abortFd = abortPipe_[0];
  shared_.pbStopping = &bStopping_;
  shared_.pSilent = &silent_;
}

IcapServer::~IcapServer() {
  if (listenFd_ >= 0) close(listenFd_);
  // The pipes stay open while a connection's thread may still use them.
  std::lock_guard<std::mutex> lock(mutex_);
  if (uActive_ == 0 && uRejecting_ == 0) {
    for (int fd : {stopIdlePipe_[0], stopIdlePipe_[1], abortPipe_[0], abortPipe_[1]})
      if (fd >= 0) close(fd);
  }
}

bool IcapServer::Listen(std::string& szError) {
  listenFd_ = ListenOn(options_.szListenHost, options_.wListenPort, 512, 0, szBound_, szError);
  if (listenFd_ < 0) return false;
  WarnIfReachable(options_.szListenHost, szBound_);
  return true;
}

bool IcapServer::Serve(const std::vector<FilterModule>& filters, const std::string& szService,
                       int signalFd) {
  shared_.pFilters = &filters;
  shared_.szService = szService;
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {signalFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      HostLog("poll failed: %s", strerror(errno));
      break;
    }
    if ((fds[1].revents & POLLIN) != 0 && ReadSignal(signalFd, 0)) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      Accept(fd);
    } else if (errno == EMFILE || errno == ENFILE) {
      HostLog("cannot accept a connection: %s", strerror(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Stop accepting; idle connections close at once, requests in flight get the
  // shutdown time-out.
  close(listenFd_);
  listenFd_ = -1;
  bStopping_ = true;
  // Filters are terminated once no call is inside them, within the whole bound.
  auto terminateBy = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(options_.dwShutdownTimeoutMs + kAbortGraceMs);
  Notify(stopIdlePipe_[1]);
  bool bAllEnded = WaitForConnections(options_.dwShutdownTimeoutMs, signalFd);
  if (!bAllEnded) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      HostLog("%u connections still busy; ending them", uActive_);
    }
    Notify(abortPipe_[1]);
    bAllEnded = WaitForConnections(kAbortGraceMs, -1);
    if (!bAllEnded) HostLog("connections still inside a filter call; stopping without them");
  }
  if (!TerminateFilterModules(filters, terminateBy)) bAllEnded = false;
  HostLog("stopped");
  return bAllEnded;
}

bool IcapServer::WaitForConnections(uint32_t dwMs, int signalFd) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwMs);
  std::unique_lock<std::mutex> lock(mutex_);
  while (uActive_ > 0 || uRejecting_ > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ended_.wait_for(lock, std::chrono::milliseconds(100));
    if (signalFd >= 0 && ReadSignal(signalFd, 0)) {
      HostLog("second signal: not waiting for requests in flight");
      return uActive_ == 0 && uRejecting_ == 0;
    }
  }
  return true;
}

void IcapServer::Ended(unsigned& uCount) {
  std::lock_guard<std::mutex> lock(mutex_);
  --uCount;
  ended_.notify_all();
}

void IcapServer::ConnectionEnded(bool bClosedToMakeRoom) {
  std::lock_guard<std::mutex> lock(mutex_);
  --uActive_;
  if (bClosedToMakeRoom) --uClosing_;
  ended_.notify_all();
}

void IcapServer::Accept(int fd) {
  IcapPeer peer;
  peer.fd = fd;
  peer.accepted = std::chrono::steady_clock::now();
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  peer.szRemoteAddr = SocketAddressText(addr, peer.wRemotePort);
  // The fields a client sends (X-Client-IP among them) are believed: only the
  // clients --allow names are served.
  if (!AddressAllowed(allowed_, peer.szRemoteAddr)) {
    HostLog("client %s:%u: closed, an address that --allow does not name",
            peer.szRemoteAddr.c_str(), peer.wRemotePort);
    close(fd);
    return;
  }
  len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  uint16_t wLocalPort = 0;
  peer.szLocalAddr = SocketAddressText(addr, wLocalPort);
  // Answers go out in several writes (head, body pieces): none waits for an
  // acknowledgement of the one before.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  std::unique_lock<std::mutex> lock(mutex_);
  if (uActive_ - uClosing_ >= options_.dwMaxConnections) {
    if (uClosing_ >= kMaxClosing || !silent_.CloseLongestSilent()) {
      lock.unlock();
      HostLog("client %s:%u: 503, already %u connections", peer.szRemoteAddr.c_str(),
              peer.wRemotePort, options_.dwMaxConnections);
      Reject(fd);
      return;
    }
    ++uClosing_;
  }
  ++uActive_;
  lock.unlock();
  // Made and listed here, so that the next accept can close it to make room even
  // when its thread has not run yet.
  std::unique_ptr<IcapConnection> connection;
  try {
    connection = std::make_unique<IcapConnection>(shared_, peer);
  } catch (const std::exception& e) {
    HostLog("cannot serve a connection: %s", e.what());
    close(fd);
    ConnectionEnded(false);
    return;
  }
  connection->ListAsSilent();
  try {
    std::thread([this, connection = std::move(connection)]() mutable {
      connection->Run();
      bool bClosedToMakeRoom = connection->ClosedToMakeRoom();
      connection.reset();
      ConnectionEnded(bClosedToMakeRoom);
    }).detach();
  } catch (const std::system_error& e) {
    // The connection, and with it its socket, went with the thread's function.
    HostLog("cannot start a thread for a connection: %s", e.what());
    ConnectionEnded(false);
  }
}

void IcapServer::Reject(int fd) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (uRejecting_ >= kMaxRejecting) {
    close(fd);
    return;
  }
  ++uRejecting_;
  lock.unlock();
  auto reject = [this, fd] {
    IcapResponseHead head;
    head.uStatus = 503;
    head.szIsTag = shared_.pTag->Current();
    head.bClose = true;
    head.szEncapsulated = "null-body=0";
    {
      IcapStream stream(fd, 8192);
      stream.Write(BuildIcapResponseHead(head), kRejectTimeoutMs);
      stream.Linger(kRejectTimeoutMs, -1);
    }
    Ended(uRejecting_);
  };
  try {
    std::thread(reject).detach();
  } catch (const std::system_error&) {
    close(fd);
    Ended(uRejecting_);
  }
}
