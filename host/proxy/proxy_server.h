// The listening side of the host: accepts client connections and hands each to
// an event loop, up to the connection limit (beyond it, the connection silent
// longest makes room, or without one the new one gets 503), and stops cleanly.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/common/filter_module.h"
#include "host/net/event_loop.h"
#include "host/proxy/client_connection.h"
#include "host/proxy/options.h"
#include "host/proxy/origin_pools.h"

class ProxyServer {
 public:
  explicit ProxyServer(const ProxyOptions& options);
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  // Binds and listens on the configured address; false with the reason.
  bool Listen(std::string& szError);
  // "addr:port" as bound (the real port when port 0 was asked for).
  std::string BoundAddress() const { return szBound_; }
  // The client connections served at once (within the process's descriptor limit).
  unsigned MaxConnections() const { return uMaxConnections_; }

  // Serves until signalFd reports SIGINT or SIGTERM; then stops accepting, lets
  // requests in flight finish within the shutdown time-out (a second signal cuts
  // that short), ends the rest. True when every connection has ended.
  bool Serve(const std::vector<FilterModule>& filters, int signalFd);

 private:
  void Accept(int fd);
  // Answers a connection the proxy does not serve with a page of its own.
  void Refuse(EventLoop& loop, const ClientEndpoints& endpoints, unsigned uStatus,
              const std::string& szDetail);
  bool WaitForConnections(uint32_t dwMs, int signalFd);
  // Under the lock: closes the connection silent longest on any loop.
  bool MakeRoom();
  void Ended(const std::string& szAddr, bool bClosedToMakeRoom);

  const ProxyOptions& options_;
  unsigned uMaxConnections_;
  int listenFd_ = -1;
  std::string szBound_;
  std::vector<AddressRange> allowed_;
  std::atomic<bool> bStopping_{false};
  std::atomic<uint64_t> requests_{0};  // requests begun, to tell a quiet time
  ProxyShared shared_;
  std::unique_ptr<EventLoops> pLoops_;
  std::unique_ptr<OriginPools> pOrigins_;

  std::mutex mutex_;
  std::condition_variable ended_;
  unsigned uActive_ = 0;                       // connections being served
  unsigned uClosing_ = 0;                      // of those, closed to make room for others
  std::map<std::string, unsigned> perClient_;  // of those, by client address
  unsigned uRejecting_ = 0;                    // connections being sent a 503 page
};
