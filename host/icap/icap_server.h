// icapd's side of the server: the ICAP clients it serves (closed at once when --allow
// does not name them), the ICAP 503 for a connection beyond the limit, and a
// connection object for each one it serves, on the event loops webproxy runs on too.
#pragma once

#include <string>
#include <vector>

#include "host/common/filter_module.h"
#include "host/icap/icap_connection.h"
#include "host/icap/icap_options.h"
#include "host/icap/signature_tag.h"
#include "host/net/connection_server.h"

class IcapServer final : public FrontDoor {
 public:
  IcapServer(const IcapOptions& options, SignatureTag& tag);
  ~IcapServer() override;
  IcapServer(const IcapServer&) = delete;
  IcapServer& operator=(const IcapServer&) = delete;

  // Binds and listens on the configured address; false with the reason.
  bool Listen(std::string& szError);
  // "addr:port" as bound (the real port when port 0 was asked for).
  const std::string& BoundAddress() const { return server_.BoundAddress(); }
  // The accepting side: its loops (Start()ed early for the service monitor) and counters.
  ConnectionServer& Connections() { return server_; }
  // The connections served at once.
  unsigned MaxConnections() const { return server_.MaxConnections(); }

  // Serves until signalFd reports SIGINT or SIGTERM; then stops accepting, closes
  // idle connections, lets requests in flight finish within the shutdown time-out
  // (a second signal cuts that short) and ends the rest. True when every
  // connection has ended.
  bool Serve(const std::vector<FilterModule>& filters, const std::string& szService, int signalFd);

  // FrontDoor.
  Task<void> Serve(EventLoop& loop, const Peer& peer, SilentList::Entry& silent,
                   LoopCounters& counts) override;
  std::string Refuse(const Peer& peer, Refusal why) override;

 private:
  const IcapOptions& options_;
  ConnectionServer server_;
  IcapShared shared_;
};
