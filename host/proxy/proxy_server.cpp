#include "host/proxy/proxy_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "host/common/host_log.h"
#include "host/net/listen_socket.h"
#include "host/proxy/error_pages.h"

namespace asio = boost::asio;

namespace {

constexpr unsigned kMaxRejecting = 32;
constexpr uint32_t kRejectTimeoutMs = 1000;
constexpr uint32_t kAbortGraceMs = 3000;
constexpr uint32_t kQuietMs = 1000;

// Descriptors besides two per connection (its client and its origin): listening
// socket, signals, logs, filter modules' files.
constexpr rlim_t kSpareDescriptors = 64;

unsigned LoopCount(const ProxyOptions& options) {
  if (options.dwLoops != 0) return options.dwLoops;
  unsigned u = std::thread::hardware_concurrency();
  return u == 0 ? 1 : u;
}

unsigned ConnectionLimit(const ProxyOptions& options) {
  if (options.dwMaxConnections != 0) return options.dwMaxConnections;
  return kConnectionsPerLoop * LoopCount(options);
}

// Raises the process's descriptor limit as far as needed and allowed; the limit.
rlim_t RaiseDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  if (limit.rlim_cur >= wanted) return limit.rlim_cur;
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) return limit.rlim_cur;
  return raised.rlim_cur;
}

// The 503 answer to a connection beyond the limit: read the request first where
// it comes quickly, so that closing does not reset the connection before the
// client has read the page.
Task<void> Reject(std::shared_ptr<Stream> pStream, std::string page, std::function<void()> done) {
  TimedIo io(static_cast<asio::io_context&>(pStream->get_executor().context()));
  io.Watch(pStream.get(), nullptr);
  InputBuffer scratch(8192);
  co_await io.Read(*pStream, scratch, 200);
  co_await io.Write(*pStream, page, kRejectTimeoutMs);
  pStream->ShutdownSend();
  for (;;) {
    scratch.Clear();
    if ((co_await io.Read(*pStream, scratch, 200)).status != IoStatus::Ok) break;
  }
  pStream->Close();
  done();
}

}  // namespace

ProxyServer::ProxyServer(const ProxyOptions& options)
    : options_(options),
      uMaxConnections_(ConnectionLimit(options)),
      allowed_(options.allowed.empty() ? LoopbackRanges() : options.allowed) {
  shared_.pOptions = &options_;
  shared_.pbStopping = &bStopping_;
  shared_.pRequests = &requests_;
}

ProxyServer::~ProxyServer() {
  if (listenFd_ >= 0) close(listenFd_);
}

bool ProxyServer::Listen(std::string& szError) {
  listenFd_ =
      ListenOn(options_.szListenHost, options_.wListenPort, 4096, SOCK_NONBLOCK, szBound_, szError);
  if (listenFd_ < 0) return false;
  const rlim_t wanted = 2 * static_cast<rlim_t>(uMaxConnections_) + kSpareDescriptors;
  const rlim_t limit = RaiseDescriptorLimit(wanted);
  if (limit < wanted) {
    unsigned uFits = limit > 2 * kSpareDescriptors
                         ? static_cast<unsigned>((limit - kSpareDescriptors) / 2)
                         : static_cast<unsigned>(limit / 4);
    HostLog(
        "warning: %u connections need %llu descriptors and the process may open %llu: "
        "at most %u connections",
        uMaxConnections_, static_cast<unsigned long long>(wanted),
        static_cast<unsigned long long>(limit), uFits);
    uMaxConnections_ = std::max(1u, uFits);
  }
  WarnIfReachable(options_.szListenHost, szBound_);
  return true;
}

bool ProxyServer::Serve(const std::vector<FilterModule>& filters, int signalFd) {
  shared_.pFilters = &filters;
  pLoops_ = std::make_unique<EventLoops>(LoopCount(options_), uMaxConnections_ + kMaxRejecting);
  pOrigins_ = std::make_unique<OriginPools>(
      *pLoops_, std::chrono::milliseconds(options_.dwOriginIdleTimeoutMs));
  shared_.pOrigins = pOrigins_.get();
  uint64_t uRequestsSeen = 0;
  bool bTrimmed = true;
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {signalFd, POLLIN, 0}};
    int rc = poll(fds, 2, static_cast<int>(kQuietMs));
    if (rc == 0) {
      // A second without a request: the memory the busy time took goes back to the
      // system (the allocator keeps freed buffers of every loop's thread otherwise).
      uint64_t uRequests = requests_.load();
      if (uRequests != uRequestsSeen) {
        uRequestsSeen = uRequests;
        bTrimmed = false;
      } else if (!bTrimmed) {
        malloc_trim(0);
        bTrimmed = true;
      }
      continue;
    }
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
      // Take every connection waiting, then poll again.
      for (int i = 0; i < 64; ++i) {
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
          Accept(fd);
          continue;
        }
        if (errno == EMFILE || errno == ENFILE) {
          HostLog("cannot accept a connection: %s", strerror(errno));
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        break;
      }
    }
  }

  // Stop accepting; connections between requests close at once, requests in
  // flight get the shutdown time-out.
  close(listenFd_);
  listenFd_ = -1;
  bStopping_ = true;
  // Filters are terminated once no call is inside them, within the whole bound.
  auto terminateBy = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(options_.dwShutdownTimeoutMs + kAbortGraceMs);
  pLoops_->TellAll(false);
  bool bAllEnded = WaitForConnections(options_.dwShutdownTimeoutMs, signalFd);
  if (!bAllEnded) {
    std::unique_lock<std::mutex> lock(mutex_);
    HostLog("%u connections still busy; ending them", uActive_);
    lock.unlock();
    pLoops_->TellAll(true);
    bAllEnded = WaitForConnections(kAbortGraceMs, -1);
    if (!bAllEnded) HostLog("connections still inside a filter call; stopping without them");
  }
  if (bAllEnded) pLoops_->Stop();
  if (!TerminateFilterModules(filters, terminateBy)) bAllEnded = false;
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

bool ProxyServer::MakeRoom() {
  // Each loop's list is in the order of its waits: the longest silent of all is the
  // first of one of them. A loop whose silent connections all have bytes just arrived
  // is passed over.
  std::vector<std::pair<SilentList::Clock::time_point, EventLoop*>> firsts;
  for (unsigned u = 0; u < pLoops_->Count(); ++u) {
    EventLoop& loop = pLoops_->At(u);
    if (auto since = loop.Silent().OldestSince()) firsts.emplace_back(*since, &loop);
  }
  std::sort(firsts.begin(), firsts.end());
  for (const auto& [since, pLoop] : firsts) {
    if (pLoop->Silent().CloseOldest()) {
      ++uClosing_;
      return true;
    }
  }
  return false;
}

void ProxyServer::Ended(const std::string& szAddr, bool bClosedToMakeRoom) {
  std::lock_guard<std::mutex> guard(mutex_);
  --uActive_;
  if (bClosedToMakeRoom) --uClosing_;
  auto it = perClient_.find(szAddr);
  if (it != perClient_.end() && --it->second == 0) perClient_.erase(it);
  ended_.notify_all();
}

void ProxyServer::Refuse(EventLoop& loop, const ClientEndpoints& endpoints, unsigned uStatus,
                         const std::string& szDetail) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (uRejecting_ >= kMaxRejecting) {
    close(endpoints.fd);
    return;
  }
  ++uRejecting_;
  lock.unlock();
  HostLog("client %s:%u: %u, %s", endpoints.szRemoteAddr.c_str(), endpoints.wRemotePort, uStatus,
          szDetail.c_str());
  std::string page = BuildErrorPage(uStatus, szDetail);
  loop.Post([this, &loop, endpoints, page] {
    auto pStream = std::make_shared<Stream>(loop.Io());
    pStream->Assign(endpoints.fd, endpoints.bIpv6);
    auto done = [this] {
      std::lock_guard<std::mutex> guard(mutex_);
      --uRejecting_;
      ended_.notify_all();
    };
    asio::co_spawn(loop.Io(), Reject(pStream, page, done), asio::detached);
  });
}

void ProxyServer::Accept(int fd) {
  ClientEndpoints endpoints;
  endpoints.fd = fd;
  endpoints.accepted = std::chrono::steady_clock::now();
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  endpoints.szRemoteAddr = SocketAddressText(addr, endpoints.wRemotePort);
  endpoints.bIpv6 = addr.ss_family == AF_INET6;
  len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  uint16_t wLocalPort = 0;
  endpoints.szLocalAddr = SocketAddressText(addr, wLocalPort);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  EventLoop& loop = pLoops_->Next();
  if (!AddressAllowed(allowed_, endpoints.szRemoteAddr)) {
    Refuse(loop, endpoints, 403,
           "This proxy does not serve clients at " + endpoints.szRemoteAddr + ".");
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  unsigned& uFromClient = perClient_[endpoints.szRemoteAddr];
  if (uFromClient >= options_.dwMaxConnectionsPerClient) {
    if (uFromClient == 0) perClient_.erase(endpoints.szRemoteAddr);
    lock.unlock();
    Refuse(loop, endpoints, 503,
           "The proxy already serves " + std::to_string(options_.dwMaxConnectionsPerClient) +
               " connections from " + endpoints.szRemoteAddr + "; try again later.");
    return;
  }
  // Connections closed to make room are on their way out: they count no more.
  if (uActive_ - uClosing_ >= uMaxConnections_ && !MakeRoom()) {
    if (uFromClient == 0) perClient_.erase(endpoints.szRemoteAddr);
    lock.unlock();
    Refuse(loop, endpoints, 503,
           "The proxy already serves " + std::to_string(uMaxConnections_) +
               " connections; try again later.");
    return;
  }
  ++uFromClient;
  ++uActive_;
  lock.unlock();
  loop.Post([this, &loop, endpoints] {
    auto pConnection = std::make_shared<ClientConnection>(shared_, loop, endpoints);
    asio::co_spawn(
        loop.Io(), pConnection->Run(),
        [this, pConnection, szAddr = endpoints.szRemoteAddr](std::exception_ptr) mutable {
          bool bClosedToMakeRoom = pConnection->ClosedToMakeRoom();
          pConnection.reset();
          Ended(szAddr, bClosedToMakeRoom);
        });
  });
}
