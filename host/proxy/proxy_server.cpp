#include "host/proxy/proxy_server.h"

#include "host/common/host_log.h"
#include "host/proxy/error_pages.h"

namespace {

ServerRules RulesOf(const ProxyOptions& options) {
  ServerRules rules;
  rules.szName = "webproxy";
  rules.szListenHost = options.szListenHost;
  rules.wListenPort = options.wListenPort;
  rules.iBacklog = 4096;
  rules.allowed = options.allowed;
  rules.dwMaxConnections = options.dwMaxConnections;
  rules.dwMaxPerClient = options.dwMaxConnectionsPerClient;
  rules.dwLoops = options.dwLoops;
  // Its client and its origin.
  rules.uDescriptorsPerConnection = 2;
  rules.dwShutdownTimeoutMs = options.dwShutdownTimeoutMs;
  return rules;
}

}  // namespace

ProxyServer::ProxyServer(const ProxyOptions& options)
    : options_(options), server_(RulesOf(options), *this) {
  shared_.pOptions = &options_;
  shared_.pbStopping = &server_.Stopping();
}

ProxyServer::~ProxyServer() = default;

bool ProxyServer::Serve(const std::vector<FilterModule>& filters, int signalFd) {
  shared_.pFilters = &filters;
  server_.Start();
  pOrigins_ = std::make_unique<OriginPools>(
      server_.Loops(), std::chrono::milliseconds(options_.dwOriginIdleTimeoutMs));
  shared_.pOrigins = pOrigins_.get();
  return server_.Serve(filters, signalFd);
}

Task<void> ProxyServer::Serve(EventLoop& loop, const Peer& peer, SilentList::Entry& silent,
                              LoopCounters& counts) {
  ClientConnection connection(shared_, loop, peer, silent, counts);
  co_await connection.Run();
}

std::string ProxyServer::Refuse(const Peer& peer, Refusal why) {
  unsigned uStatus = 503;
  std::string szDetail;
  switch (why) {
    case Refusal::NotAllowed:
      uStatus = 403;
      szDetail = "This proxy does not serve clients at " + peer.szRemoteAddr + ".";
      break;
    case Refusal::TooManyFromClient:
      szDetail = "The proxy already serves " + std::to_string(options_.dwMaxConnectionsPerClient) +
                 " connections from " + peer.szRemoteAddr + "; try again later.";
      break;
    case Refusal::Full:
      szDetail = "The proxy already serves " + std::to_string(server_.MaxConnections()) +
                 " connections; try again later.";
      break;
  }
  HostLog("client %s:%u: %u, %s", peer.szRemoteAddr.c_str(), peer.wRemotePort, uStatus,
          szDetail.c_str());
  return BuildErrorPage(uStatus, szDetail);
}
