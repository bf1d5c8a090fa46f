// The accepting side both front doors stand on: the listening socket, the event loops
// that own the connections, and the rules every connection is held to. Only the
// clients the allowed ranges name are served. At the connection limit the connection
// silent longest (none of a request sent yet, or idle between requests) on any loop is
// closed to make room; when none is silent, a new connection waits up to a second for
// one to fall silent or end (a loop may be slow to list a kept connection after its
// answer), and only then is it refused. A stop closes connections between requests at
// once, lets requests in flight finish within the shutdown time-out (a second signal
// cuts that short), then ends the rest.
#pragma once

// clang-format off
#include "host/net/task.h"  // first: it brings Asio's awaitable
// clang-format on
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/common/client_access.h"
#include "host/common/counters.h"
#include "host/common/filter_module.h"
#include "host/net/event_loop.h"
#include "host/net/silent_list.h"

// Where a connection was accepted, and when.
struct Peer {
  int fd = -1;
  std::chrono::steady_clock::time_point accepted{};
  bool bIpv6 = false;
  std::string szRemoteAddr;
  uint16_t wRemotePort = 0;
  std::string szLocalAddr;
};

// What a front door does with the connections the server takes.
class FrontDoor {
 public:
  virtual ~FrontDoor() = default;
  // Serves an admitted connection on its loop until it ends, and closes it. silent: its
  // place among the loop's silent connections, where it is listed from its accept;
  // counts: its loop's counters.
  virtual Task<void> Serve(EventLoop& loop, const Peer& peer, SilentList::Entry& silent,
                           LoopCounters& counts) = 0;

  enum class Refusal { NotAllowed, TooManyFromClient, Full };
  // Logs a connection the server does not serve; the answer it gets before it is
  // closed, or nothing to close it at once.
  virtual std::string Refuse(const Peer& peer, Refusal why) = 0;
};

// The limits and the place of a server.
struct ServerRules {
  std::string szName;  // the front door's program, for its counters
  std::string szListenHost;
  uint16_t wListenPort = 0;
  int iBacklog = 4096;
  std::vector<AddressRange> allowed;  // the clients served; empty: loopback only
  uint32_t dwMaxConnections = 0;      // 0: kConnectionsPerLoop per event loop
  uint32_t dwMaxPerClient = 0;        // from one client address; 0: no bound
  uint32_t dwLoops = 0;               // 0: one per core the process may run on
  unsigned uDescriptorsPerConnection = 1;
  uint32_t dwShutdownTimeoutMs = 10000;
};

// The connections served at once for each event loop, unless told otherwise (as many
// as an nginx worker serves by default).
constexpr uint32_t kConnectionsPerLoop = 512;

class ConnectionServer {
 public:
  ConnectionServer(const ServerRules& rules, FrontDoor& door);
  ~ConnectionServer();
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;

  // Binds and listens on the configured address; false with the reason. Raises the
  // descriptor limit for the connection limit, or serves fewer and says so.
  bool Listen(std::string& szError);
  // "addr:port" as bound (the real port when port 0 was asked for).
  const std::string& BoundAddress() const { return szBound_; }
  // The connections served at once (within the process's descriptor limit).
  unsigned MaxConnections() const { return uMaxConnections_; }
  // The event loops, running from the server's start until its destruction.
  EventLoops& Loops() { return *pLoops_; }
  // Set once the server stops.
  const std::atomic<bool>& Stopping() const { return bStopping_; }
  // What its connections count; a second without a request counted gives memory back.
  Counters& Counts() { return counters_; }

  // Starts the loops; after Listen.
  void Start();
  // Serves until signalFd reports SIGINT or SIGTERM, then stops: the filters are
  // terminated once no call is inside them, within the whole bound. True when every
  // connection has ended.
  bool Serve(const std::vector<FilterModule>& filters, int signalFd);

 private:
  // A connection from its accept to its end.
  struct Admitted {
    Peer peer;
    SilentList::Entry silent;
  };
  // One beyond the limit, waiting for room until its deadline.
  struct Waiting {
    std::unique_ptr<Admitted> pAdmitted;
    EventLoop* pLoop;
    std::chrono::steady_clock::time_point deadline;
  };

  void Accept(int fd);
  // Under the lock: serves the connection on its loop.
  void Admit(std::unique_ptr<Admitted> pAdmitted, EventLoop& loop);
  // Admits the waiting connections that have room now, refuses those past their
  // deadline (all of them when bStopping).
  void AdmitWaiting(bool bStopping);
  // Answers a connection the server does not serve, with the front door's answer.
  void Refuse(EventLoop& loop, const Peer& peer, FrontDoor::Refusal why);
  bool WaitForConnections(uint32_t dwMs, int signalFd);
  // Under the lock: closes the connection silent longest on any loop.
  bool MakeRoom();
  void Ended(const std::string& szAddr, bool bClosedToMakeRoom);

  const ServerRules rules_;
  FrontDoor& door_;
  unsigned uMaxConnections_;
  int listenFd_ = -1;
  std::string szBound_;
  std::vector<AddressRange> allowed_;
  std::atomic<bool> bStopping_{false};
  Counters counters_;
  std::unique_ptr<EventLoops> pLoops_;

  std::mutex mutex_;
  std::condition_variable ended_;
  unsigned uActive_ = 0;                       // connections being served
  unsigned uClosing_ = 0;                      // of those, closed to make room for others
  std::map<std::string, unsigned> perClient_;  // of those, by client address
  unsigned uRejecting_ = 0;                    // connections being sent a refusal
  std::deque<Waiting> waiting_;                // beyond the limit, in their order
};
