/*
 * Joins icapd's options and shared state to a ConnectionServer, which calls back here for its
 * connections. The constructor, Listen and the Serve that takes the filters fill shared_ in that
 * order, and the connections read it, so the order must be kept. A served peer gets an
 * IcapConnection, a refused one the bytes that Refuse returns.
 */
#include "host/icap/icap_server.h"

#include "host/common/host_log.h"
#include "host/icap/icap_response.h"

namespace {

ServerRules RulesOf(const IcapOptions& options) {
  ServerRules rules;
  rules.szName = "icapd";
  rules.szListenHost = options.szListenHost;
  rules.wListenPort = options.wListenPort;
  rules.iBacklog = 512;
  rules.allowed = options.allowed;
  rules.dwMaxConnections = options.dwMaxConnections;
  rules.uDescriptorsPerConnection = 1;
  rules.dwShutdownTimeoutMs = options.dwShutdownTimeoutMs;
  return rules;
}

}  // namespace

// Both arguments are kept by reference or address and must outlive the server.
IcapServer::IcapServer(const IcapOptions& options, SignatureTag& tag)
    : options_(options), server_(RulesOf(options), *this) {
  shared_.pOptions = &options_;
  shared_.pTag = &tag;
  shared_.pbStopping = &server_.Stopping();
}

IcapServer::~IcapServer() = default;

bool IcapServer::Listen(std::string& szError) {
  if (!server_.Listen(szError)) return false;
  // Taken from the server rather than the options, where 0 stands for a number derived from the
  // event loops.
  shared_.uMaxConnections = server_.MaxConnections();
  return true;
}

bool IcapServer::Serve(const std::vector<FilterModule>& filters, const std::string& szService,
                       int signalFd) {
  // Only the address is stored, so the vector must stay alive while connections are served.
  shared_.pFilters = &filters;
  shared_.szService = szService;
  return server_.Serve(filters, signalFd);
}

Task<void> IcapServer::Serve(EventLoop& loop, const Peer& peer, SilentList::Entry& silent,
                             LoopCounters& counts) {
  // Lives in this coroutine's frame and so ends together with Run.
  IcapConnection connection(shared_, loop, peer, silent, counts);
  co_await connection.Run();
}

std::string IcapServer::Refuse(const Peer& peer, Refusal why) {
  if (why == Refusal::NotAllowed) {
    // The fields a client sends (X-Client-IP among them) are believed: only the
    // clients --allow names are served.
    HostLog("client %s:%u: closed, an address that --allow does not name",
            peer.szRemoteAddr.c_str(), peer.wRemotePort);
    return {};
  }
  HostLog("client %s:%u: 503, already %u connections", peer.szRemoteAddr.c_str(), peer.wRemotePort,
          server_.MaxConnections());
  IcapResponseHead head;
  head.uStatus = 503;
  head.szIsTag = shared_.pTag->Current();
  head.bClose = true;
  head.szEncapsulated = "null-body=0";
  return BuildIcapResponseHead(head);
}
