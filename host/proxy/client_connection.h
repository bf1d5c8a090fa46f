// One client connection of webproxy, a coroutine on the event loop that owns it: it
// waits for requests one after another (keep-alive), each served by a ProxyTransaction,
// and closes.
#pragma once

// clang-format off
#include "host/net/task.h"  // first: it brings Asio's awaitable
// clang-format on
#include <string>
#include <string_view>
#include <vector>

#include "host/common/filter_module.h"
#include "host/common/filter_session.h"
#include "host/net/connection_server.h"
#include "host/net/loop_connection.h"
#include "host/proxy/client_watch.h"
#include "host/proxy/options.h"
#include "host/proxy/origin_link.h"
#include "host/proxy/origin_pools.h"
#include "host/proxy/response_framing.h"
#include "host/proxy/target_uri.h"

class TlsInterception;

// What every connection shares with the server.
struct ProxyShared {
  const ProxyOptions* pOptions = nullptr;
  const std::vector<FilterModule>* pFilters = nullptr;
  const std::atomic<bool>* pbStopping = nullptr;
  OriginPools* pOrigins = nullptr;
  TlsInterception* pTls = nullptr;  // null: CONNECT is tunnelled blind
};

class ClientConnection final : public LoopConnection, private FilterSession::Output {
 public:
  ClientConnection(const ProxyShared& shared, EventLoop& loop, const Peer& peer,
                   SilentList::Entry& silent, LoopCounters& counts);
  ~ClientConnection() override;

  // Serves requests until the connection ends; closes it.
  Task<void> Run();

  // What its transactions use.
  const ProxyShared& Shared() const { return shared_; }
  const ProxyOptions& Options() const { return options_; }
  FilterSession& Session() { return session_; }
  OriginLink& Origin() { return origin_; }
  ClientWatch& Watch() { return watch_; }
  // The room requests one after another share.
  std::string& Body() { return body_; }
  std::string& RequestLine() { return szRequestLine_; }
  ResponseFraming& Framing() { return framing_; }
  // After a CONNECT whose TLS the proxy completed itself: the https site every later
  // request of the connection goes to.
  bool Intercepted() const { return site_.bTls; }
  const TargetUri& Site() const { return site_; }
  void Intercept(TargetUri site) { site_ = std::move(site); }

 private:
  // Between requests the filters' writes go to the client as they are.
  Task<bool> Send(OutBytes data) override;
  bool WriteFromCall(std::string_view bytes) override;

  // How long a new connection may still wait for its first byte: the client, first
  // byte and head time-outs from its accept.
  uint32_t FirstByteWaitMs() const;
  void ReleaseBuffers() override;

  const ProxyShared& shared_;
  const ProxyOptions& options_;
  FilterSession session_;
  OriginLink origin_;
  ClientWatch watch_;
  std::string body_;
  std::string szRequestLine_;
  ResponseFraming framing_;
  TargetUri site_;
};
