// One client connection of webproxy, a coroutine on the event loop that owns it: it
// waits for requests one after another (keep-alive), each served by a ProxyTransaction,
// and closes. Idle between requests, it holds its stream and no buffer.
#pragma once

// clang-format off
#include "host/net/task.h"  // first: it brings Asio's awaitable
// clang-format on
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/common/filter_module.h"
#include "host/common/filter_session.h"
#include "host/net/event_loop.h"
#include "host/net/input_buffer.h"
#include "host/net/silent_list.h"
#include "host/net/stream.h"
#include "host/net/timed_io.h"
#include "host/proxy/client_watch.h"
#include "host/proxy/options.h"
#include "host/proxy/origin_link.h"
#include "host/proxy/origin_pools.h"
#include "host/proxy/response_framing.h"

// What every connection shares with the server.
struct ProxyShared {
  const ProxyOptions* pOptions = nullptr;
  const std::vector<FilterModule>* pFilters = nullptr;
  const std::atomic<bool>* pbStopping = nullptr;
  std::atomic<uint64_t>* pRequests = nullptr;  // counts every request begun
  OriginPools* pOrigins = nullptr;
};

// Where a client connection was accepted, and when.
struct ClientEndpoints {
  int fd = -1;
  std::chrono::steady_clock::time_point accepted{};
  bool bIpv6 = false;
  std::string szRemoteAddr;
  uint16_t wRemotePort = 0;
  std::string szLocalAddr;
};

class ClientConnection final : public LoopMember, private FilterSession::Output {
 public:
  using Clock = std::chrono::steady_clock;

  ClientConnection(const ProxyShared& shared, EventLoop& loop, const ClientEndpoints& endpoints);
  ~ClientConnection() override;
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // Serves requests until the connection ends; closes it.
  Task<void> Run();

  // LoopMember.
  void OnStop(bool bAbort) override;
  // Whether it was closed to make room for a new connection.
  bool ClosedToMakeRoom() const { return silent_.Closed(); }

  // What its transactions use.
  const ProxyShared& Shared() const { return shared_; }
  const ProxyOptions& Options() const { return options_; }
  EventLoop& Loop() { return loop_; }
  const std::string& Name() const { return szClient_; }  // "addr:port", for the log
  Stream& Client() { return client_; }
  InputBuffer& ClientIn() { return clientIn_; }
  TimedIo& Io() { return io_; }
  FilterSession& Session() { return session_; }
  OriginLink& Origin() { return origin_; }
  ClientWatch& Watch() { return watch_; }
  // The room requests one after another share.
  std::string& Body() { return body_; }
  std::string& RequestLine() { return szRequestLine_; }
  ResponseFraming& Framing() { return framing_; }

 private:
  // Between requests the filters' writes go to the client as they are.
  Task<bool> Send(OutBytes data) override;
  bool WriteFromCall(std::string_view bytes) override;

  // How long a new connection may still wait for its first byte: the client, first
  // byte and head time-outs from its accept.
  uint32_t FirstByteWaitMs() const;
  // Gives back the buffers that requests one after another share: the connection
  // has been idle for a while.
  void ReleaseBuffers();
  Task<void> CloseGracefully();

  const ProxyShared& shared_;
  const ProxyOptions& options_;
  EventLoop& loop_;
  Stream client_;
  std::string szClient_;
  Clock::time_point accepted_;
  SilentList::Entry silent_;  // listed while the connection waits for a request
  TimedIo io_;
  InputBuffer clientIn_;
  FilterSession session_;
  OriginLink origin_;
  ClientWatch watch_;
  std::string body_;
  std::string szRequestLine_;
  ResponseFraming framing_;
  std::atomic<bool> bIdle_{false};  // waiting for the next request
};
