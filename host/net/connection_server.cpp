#include "host/net/connection_server.h"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstring>
#include <functional>
#include <thread>

#include "host/common/host_log.h"
#include "host/net/input_buffer.h"
#include "host/net/listen_socket.h"
#include "host/net/stream.h"
#include "host/net/timed_io.h"

namespace asio = boost::asio;

namespace {

constexpr unsigned kMaxRejecting = 32;
// Connections beyond the limit that wait for room, and how long.
constexpr size_t kMaxWaiting = 32;
constexpr auto kRoomWait = std::chrono::seconds(1);
constexpr int kWaitingPollMs = 10;
constexpr uint32_t kRejectTimeoutMs = 1000;
constexpr uint32_t kAbortGraceMs = 3000;
constexpr uint32_t kQuietMs = 1000;

// Descriptors besides those of the connections: listening socket, signals, logs,
// filter modules' files.
constexpr rlim_t kSpareDescriptors = 64;

unsigned LoopCount(const ServerRules& rules) {
  if (rules.dwLoops != 0) return rules.dwLoops;
  // One per core the process may run on (taskset, a service's CPUAffinity).
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0)
    return static_cast<unsigned>(CPU_COUNT(&cpus));
  unsigned u = std::thread::hardware_concurrency();
  return u == 0 ? 1 : u;
}

unsigned ConnectionLimit(const ServerRules& rules) {
  if (rules.dwMaxConnections != 0) return rules.dwMaxConnections;
  return kConnectionsPerLoop * LoopCount(rules);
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

// The answer to a connection the server does not serve: read the request first where
// it comes quickly, so that closing does not reset the connection before the client
// has read the answer.
Task<void> Reject(std::shared_ptr<Stream> pStream, std::string answer, std::function<void()> done) {
  TimedIo io(static_cast<asio::io_context&>(pStream->get_executor().context()));
  io.Watch(pStream.get(), nullptr);
  InputBuffer scratch(8192);
  co_await io.Read(*pStream, scratch, 200);
  co_await io.Write(*pStream, answer, kRejectTimeoutMs);
  pStream->ShutdownSend();
  for (;;) {
    scratch.Clear();
    if ((co_await io.Read(*pStream, scratch, 200)).status != IoStatus::Ok) break;
  }
  pStream->Close();
  done();
}

bool ReadStopSignal(int signalFd) {
  signalfd_siginfo info{};
  ssize_t got = read(signalFd, &info, sizeof info);
  return got == static_cast<ssize_t>(sizeof info);
}

}  // namespace

ConnectionServer::ConnectionServer(const ServerRules& rules, FrontDoor& door)
    : rules_(rules),
      door_(door),
      uMaxConnections_(ConnectionLimit(rules)),
      allowed_(rules.allowed.empty() ? LoopbackRanges() : rules.allowed),
      counters_(rules.szName, LoopCount(rules)) {}

ConnectionServer::~ConnectionServer() {
  if (listenFd_ >= 0) close(listenFd_);
}

bool ConnectionServer::Listen(std::string& szError) {
  listenFd_ = ListenOn(rules_.szListenHost, rules_.wListenPort, rules_.iBacklog, SOCK_NONBLOCK,
                       szBound_, szError);
  if (listenFd_ < 0) return false;
  const rlim_t perConnection = rules_.uDescriptorsPerConnection;
  const rlim_t wanted = perConnection * uMaxConnections_ + kSpareDescriptors;
  const rlim_t limit = RaiseDescriptorLimit(wanted);
  if (limit < wanted) {
    unsigned uFits = limit > 2 * kSpareDescriptors
                         ? static_cast<unsigned>((limit - kSpareDescriptors) / perConnection)
                         : static_cast<unsigned>(limit / (2 * perConnection));
    HostLog(
        "warning: %u connections need %llu descriptors and the process may open %llu: "
        "at most %u connections",
        uMaxConnections_, static_cast<unsigned long long>(wanted),
        static_cast<unsigned long long>(limit), uFits);
    uMaxConnections_ = std::max(1u, uFits);
  }
  WarnIfReachable(rules_.szListenHost, szBound_);
  return true;
}

void ConnectionServer::Start() {
  if (!pLoops_)
    pLoops_ = std::make_unique<EventLoops>(LoopCount(rules_), uMaxConnections_ + kMaxRejecting);
}

bool ConnectionServer::Serve(const std::vector<FilterModule>& filters, int signalFd) {
  Start();
  uint64_t uSeen = 0;
  bool bTrimmed = true;
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {signalFd, POLLIN, 0}};
    bool bWaiting = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      bWaiting = !waiting_.empty();
    }
    int rc = poll(fds, 2, bWaiting ? kWaitingPollMs : static_cast<int>(kQuietMs));
    if (bWaiting) AdmitWaiting(false);
    if (rc == 0 && !bWaiting) {
      // A second without a request or a connection's end: the memory the busy time
      // took goes back to the system (the allocator keeps freed buffers of every loop's
      // thread otherwise).
      const CounterSnapshot counts = counters_.Read();
      const uint64_t uActivity =
          counts.Requests() + counts.connectionsOpened + counts.connectionsOpen;
      if (uActivity != uSeen) {
        uSeen = uActivity;
        bTrimmed = false;
      } else if (!bTrimmed) {
        malloc_trim(0);
        bTrimmed = true;
      }
      continue;
    }
    if (rc == 0) continue;
    if (rc < 0) {
      if (errno == EINTR) continue;
      HostLogError("poll failed: %s", strerror(errno));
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
          HostLogError("cannot accept a connection: %s", strerror(errno));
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
  AdmitWaiting(true);
  // Filters are terminated once no call is inside them, within the whole bound.
  auto terminateBy = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(rules_.dwShutdownTimeoutMs + kAbortGraceMs);
  pLoops_->TellAll(false);
  bool bAllEnded = WaitForConnections(rules_.dwShutdownTimeoutMs, signalFd);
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
  HostLog("counted %s", CountsLine(counters_.Read()).c_str());
  HostLog("stopped");
  return bAllEnded;
}

bool ConnectionServer::WaitForConnections(uint32_t dwMs, int signalFd) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwMs);
  std::unique_lock<std::mutex> lock(mutex_);
  while (uActive_ > 0 || uRejecting_ > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ended_.wait_for(lock, std::chrono::milliseconds(100));
    if (signalFd >= 0) {
      pollfd pfd{signalFd, POLLIN, 0};
      if (poll(&pfd, 1, 0) > 0 && ReadStopSignal(signalFd)) {
        HostLog("second signal: not waiting for requests in flight");
        return uActive_ == 0 && uRejecting_ == 0;
      }
    }
  }
  return true;
}

bool ConnectionServer::MakeRoom() {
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
    if (pLoop->CloseLongestSilent()) {
      ++uClosing_;
      return true;
    }
  }
  return false;
}

void ConnectionServer::Ended(const std::string& szAddr, bool bClosedToMakeRoom) {
  std::lock_guard<std::mutex> guard(mutex_);
  --uActive_;
  if (bClosedToMakeRoom) --uClosing_;
  auto it = perClient_.find(szAddr);
  if (it != perClient_.end() && --it->second == 0) perClient_.erase(it);
  ended_.notify_all();
}

void ConnectionServer::Refuse(EventLoop& loop, const Peer& peer, FrontDoor::Refusal why) {
  std::string answer = door_.Refuse(peer, why);
  std::unique_lock<std::mutex> lock(mutex_);
  if (answer.empty() || uRejecting_ >= kMaxRejecting) {
    lock.unlock();
    close(peer.fd);
    return;
  }
  ++uRejecting_;
  lock.unlock();
  loop.Post([this, &loop, fd = peer.fd, bIpv6 = peer.bIpv6, answer = std::move(answer)] {
    auto pStream = std::make_shared<Stream>(loop.Io());
    pStream->Assign(fd, bIpv6);
    auto done = [this] {
      std::lock_guard<std::mutex> guard(mutex_);
      --uRejecting_;
      ended_.notify_all();
    };
    asio::co_spawn(loop.Io(), Reject(pStream, answer, done), asio::detached);
  });
}

void ConnectionServer::Accept(int fd) {
  auto pAdmitted = std::make_unique<Admitted>();
  Peer& peer = pAdmitted->peer;
  peer.fd = fd;
  peer.accepted = std::chrono::steady_clock::now();
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  peer.szRemoteAddr = SocketAddressText(addr, peer.wRemotePort);
  peer.bIpv6 = addr.ss_family == AF_INET6;
  len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  uint16_t wLocalPort = 0;
  peer.szLocalAddr = SocketAddressText(addr, wLocalPort);
  // Answers go out in several writes (head, body pieces): none waits for an
  // acknowledgement of the one before.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  EventLoop& loop = pLoops_->Next();
  if (!AddressAllowed(allowed_, peer.szRemoteAddr)) {
    Refuse(loop, peer, FrontDoor::Refusal::NotAllowed);
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  unsigned& uFromClient = perClient_[peer.szRemoteAddr];
  if (rules_.dwMaxPerClient != 0 && uFromClient >= rules_.dwMaxPerClient) {
    lock.unlock();
    Refuse(loop, peer, FrontDoor::Refusal::TooManyFromClient);
    return;
  }
  // Connections closed to make room are on their way out: they count no more.
  if (uActive_ - uClosing_ >= uMaxConnections_ && !MakeRoom()) {
    if (uFromClient == 0) perClient_.erase(peer.szRemoteAddr);
    if (waiting_.size() < kMaxWaiting) {
      waiting_.push_back({std::move(pAdmitted), &loop, peer.accepted + kRoomWait});
      return;
    }
    lock.unlock();
    Refuse(loop, peer, FrontDoor::Refusal::Full);
    return;
  }
  Admit(std::move(pAdmitted), loop);
}

void ConnectionServer::AdmitWaiting(bool bStopping) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  while (!waiting_.empty()) {
    Waiting& first = waiting_.front();
    if (!bStopping && (uActive_ - uClosing_ < uMaxConnections_ || MakeRoom())) {
      Admit(std::move(first.pAdmitted), *first.pLoop);
      waiting_.pop_front();
      continue;
    }
    if (!bStopping && now < first.deadline) break;
    std::unique_ptr<Admitted> pAdmitted = std::move(first.pAdmitted);
    EventLoop& loop = *first.pLoop;
    waiting_.pop_front();
    lock.unlock();
    if (bStopping) {
      close(pAdmitted->peer.fd);
    } else {
      Refuse(loop, pAdmitted->peer, FrontDoor::Refusal::Full);
    }
    lock.lock();
  }
}

void ConnectionServer::Admit(std::unique_ptr<Admitted> pAdmitted, EventLoop& loop) {
  ++perClient_[pAdmitted->peer.szRemoteAddr];
  ++uActive_;
  // Listed as silent from its accept, before its loop has run it: the next accept can
  // close it to make room.
  loop.Silent().Enter(pAdmitted->silent, pAdmitted->peer.fd, pAdmitted->peer.accepted);
  loop.Post([this, &loop, pAdmitted = pAdmitted.release()] {
    asio::co_spawn(
        loop.Io(),
        door_.Serve(loop, pAdmitted->peer, pAdmitted->silent, counters_.ForLoop(loop.Index())),
        [this, &loop, pAdmitted](std::exception_ptr) {
          loop.Silent().Leave(pAdmitted->silent);
          bool bClosedToMakeRoom = pAdmitted->silent.Closed();
          std::string szAddr = std::move(pAdmitted->peer.szRemoteAddr);
          delete pAdmitted;
          Ended(szAddr, bClosedToMakeRoom);
        });
  });
}
