// webproxy's side of the server: a connection object for each client it serves, the
// error pages for those it does not serve (403 for a client --allow does not name, 503
// beyond the limits), and the origin pools of its loops.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/common/filter_module.h"
#include "host/net/connection_server.h"
#include "host/proxy/client_connection.h"
#include "host/proxy/options.h"
#include "host/proxy/origin_pools.h"

class ProxyServer final : public FrontDoor {
 public:
  explicit ProxyServer(const ProxyOptions& options);
  ~ProxyServer() override;
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  // Binds and listens on the configured address; false with the reason.
  bool Listen(std::string& szError) { return server_.Listen(szError); }
  // "addr:port" as bound (the real port when port 0 was asked for).
  std::string BoundAddress() const { return server_.BoundAddress(); }
  // The accepting side: its loops (Start()ed early for the service monitor) and counters.
  ConnectionServer& Connections() { return server_; }
  // The client connections served at once (within the process's descriptor limit).
  unsigned MaxConnections() const { return server_.MaxConnections(); }

  // Serves until signalFd reports SIGINT or SIGTERM; then stops accepting, lets
  // requests in flight finish within the shutdown time-out (a second signal cuts
  // that short), ends the rest. True when every connection has ended.
  bool Serve(const std::vector<FilterModule>& filters, int signalFd);
  // Before Serve: CONNECTs are intercepted with tls (it outlives the server).
  void InterceptWith(TlsInterception* pTls) { shared_.pTls = pTls; }

  // FrontDoor.
  Task<void> Serve(EventLoop& loop, const Peer& peer, SilentList::Entry& silent,
                   LoopCounters& counts) override;
  std::string Refuse(const Peer& peer, Refusal why) override;

 private:
  const ProxyOptions& options_;
  ConnectionServer server_;
  ProxyShared shared_;
  std::unique_ptr<OriginPools> pOrigins_;  // after server_: gone before its loops
};
