// One client connection of the host, a coroutine on the event loop that owns it:
// requests read one after another (keep-alive), handed to the filters, forwarded
// to their origin servers or relayed as CONNECT tunnels, and the responses passed
// back through the filters. Idle between requests, it holds its socket and no buffer.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/common/filter_chain.h"
#include "host/common/filter_module.h"
#include "host/common/server_variables.h"
#include "host/net/event_loop.h"
#include "host/net/input_buffer.h"
#include "host/net/silent_list.h"
#include "host/net/timed_io.h"
#include "host/proxy/chunked_output.h"
#include "host/proxy/message_parser.h"
#include "host/proxy/options.h"
#include "host/proxy/origin_link.h"
#include "host/proxy/origin_request_head.h"
#include "host/proxy/target_uri.h"

// The longest grace period of a transfer that must keep the minimum rate.
constexpr uint32_t kRateGraceMs = 10000;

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

// How a request ended: decided by the stage that ended it, acted on in one place
// (ClientConnection::Conclude), which sends the host's error page and logs.
struct RequestEnd {
  enum class Kind {
    Complete,    // the response went out whole; its framing decides keep-alive
    Close,       // it went out, but only closing the connection tells its end
    ClientGone,  // the client went away
    Stopped,     // the host stops
    ByFilter,    // a filter finished the request or failed it
    HostError,   // the host answers uStatus with szDetail (when nothing went out yet)
  };
  Kind kind = Kind::Complete;
  unsigned uStatus = 0;
  std::string szDetail;
  ChainResult filter;

  static RequestEnd As(Kind kind) {
    RequestEnd end;
    end.kind = kind;
    return end;
  }
};

class ClientConnection final : public FilterServices, public LoopMember {
 public:
  ClientConnection(const ProxyShared& shared, EventLoop& loop, const ClientEndpoints& endpoints);
  ~ClientConnection() override;
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // Serves requests until the connection ends; closes it.
  Task<void> Run();

  // FilterServices: called from inside filter calls.
  const ServerVariables& Variables() const override { return vars_; }
  bool WriteToClient(const char* p, size_t cb) override;
  RequestHead* PreprocHead() override { return pPreprocHead_; }
  bool AddResponseHeaders(std::string_view lines) override;

  // LoopMember.
  void OnStop(bool bAbort) override;
  // Whether it was closed to make room for a new connection.
  bool ClosedToMakeRoom() const { return silent_.Closed(); }

 private:
  enum class HeadRead { Ok, Gone, TimedOut, HeadTimedOut, Malformed };
  enum class Delivery { Ok, ClientGone, Finished, Error };
  // What relaying one response came to.
  enum class Relayed { Complete, Close, ClientGone, Stopped, ByFilter, Retry, Failed };

  // What one request has done so far.
  struct RequestState {
    bool bClientKeepAlive = false;
    int iClientVersion = 11;
    bool bHeadToFilters = false;          // the response head has been handed on
    bool bKeepAlive = false;              // the response's framing lets the connection stay
    uint64_t cbToClient = 0;              // bytes of this request that reached the client
    uint64_t cbExpected = 0;              // what a complete, unaltered response amounts to
    bool bChunkedOut = false;             // the body goes out chunked: its size is not known
    bool bResponseWhole = false;          // the origin's response was relayed to its end
    std::string szExtraFields;            // AddResponseHeaders
    unsigned uStatus = 0;                 // for the log line
    ChainResult filterEnd;                // the filter result that ended the request
    RequestEnd failure;                   // Relayed::Failed: the error page to send
    RateDeadline* pSendRate = nullptr;    // while a response goes out: the reader's rate
    bool bClientClosed = false;           // a write found the client gone
    IoStatus sendFailure = IoStatus::Ok;  // how the last failed write to the client ended
    bool bTooSlowReader = false;          // the client read below the minimum rate
  };

  // A call into the filters, off the loop. fn is the caller's temporary, alive for the
  // whole co_await: no frame of its own is needed to keep it.
  template <typename Fn>
  Task<void> Call(Fn&& fn) {
    return loop_.RunBlocking(fn);
  }

  using Clock = std::chrono::steady_clock;

  // How long a new connection may still wait for its first byte: the client, first
  // byte and head time-outs from its accept.
  uint32_t FirstByteWaitMs() const;
  // headDue: when the whole request head must be in.
  Task<bool> HandleRequest(Clock::time_point headDue);  // false: close the connection
  Task<RequestEnd> ProcessRequest(RequestParser& parser, RequestHead& head);
  Task<HeadRead> ReadRequestHead(RequestParser& parser, Clock::time_point headDue,
                                 std::string& szError);
  // Sends the error page a request's end asks for; whether the connection stays.
  Task<bool> Conclude(const RequestEnd& end);
  RequestEnd ByFilter(const ChainResult& result) {
    return {RequestEnd::Kind::ByFilter, 0, {}, result};
  }
  static RequestEnd HostError(unsigned uStatus, std::string szDetail) {
    return {RequestEnd::Kind::HostError, uStatus, std::move(szDetail), {}};
  }
  // Gives back the buffers that requests one after another share: the connection
  // has been idle for a while.
  void ReleaseBuffers();
  Task<void> CloseGracefully();
  // A request body or a response starting now: the minimum rate after the client
  // time-out (at most kRateGraceMs) of grace.
  RateDeadline TransferDeadline() const {
    return RateDeadline(options_.dwMinRate, std::min(kRateGraceMs, options_.dwClientTimeoutMs));
  }

  // CONNECT: a blind tunnel to the authority (connect_tunnel.cpp).
  Task<RequestEnd> Tunnel(const RequestHead& head);

  // Forwarding to the origin and relaying its answer (forward_request.cpp,
  // relay_response.cpp).
  Task<RequestEnd> Forward(RequestParser& parser, const RequestHead& head, const TargetUri& uri);
  Task<Relayed> RelayResponse(const TargetUri& uri, bool bHeadRequest, bool bMayRetry);
  // Hands bytes on their way to the client through the filters, then sends what
  // they let through.
  Task<Delivery> Deliver(OutBytes data);
  // A body going out chunked: the piece in a chunk of its own, and with bLast the
  // last chunk after it.
  Task<Delivery> SendChunk(std::string_view piece, bool bLast);
  Task<bool> SendToClient(OutBytes data);
  // Reads from the origin; the client closing its connection meanwhile ends the
  // wait with PeerGone. The watch on the client lasts until EndClientWatch.
  Task<IoResult> FillFromOrigin(uint64_t& cbReceived);
  void EndClientWatch();

  const ProxyShared& shared_;
  const ProxyOptions& options_;
  EventLoop& loop_;
  boost::asio::ip::tcp::socket client_;
  std::string szClient_;  // "addr:port", for the log
  Clock::time_point accepted_;
  SilentList::Entry silent_;  // listed while the connection waits for a request
  ServerVariables vars_;
  FilterChain chain_;
  ChunkedOutput framing_;  // the client's framing of what raw-data filters pass out
  TimedIo io_;
  InputBuffer clientIn_;
  OriginLink origin_;
  std::string body_;                   // body content between the parser and its destination
  std::unique_ptr<char[]> rawBuffer_;  // the chunk the filters see, while requests come
  size_t cbRawBuffer_ = 0;
  RequestHead* pPreprocHead_ = nullptr;
  RequestState req_;
  std::string szRequestLine_;       // method and target of the current request, fit for the log
  std::atomic<bool> bIdle_{false};  // waiting for the next request
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // held weakly by handlers
  uint64_t uClientWatch_ = 0;  // the watch on the client that is current
  bool bWatching_ = false;
  bool bFilling_ = false;  // a read from the origin is under way
  bool bClientGone_ = false;
};
