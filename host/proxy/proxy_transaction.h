// One request on a client connection, from its head to the end of its response: read,
// handed to the filters, forwarded to its origin server (or relayed as a CONNECT
// tunnel), the response passed back through the filters and framed for the client,
// the host's error page when it failed, and its log line. While it runs it is the
// filters' output: what they let through or write goes to the client through it.
#pragma once

// clang-format off
#include "host/net/task.h"  // first: it brings Asio's awaitable
// clang-format on
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/common/filter_session.h"
#include "host/net/timed_io.h"
#include "host/proxy/message_parser.h"
#include "host/proxy/options.h"
#include "host/proxy/origin_request_head.h"
#include "host/proxy/response_framing.h"
#include "host/proxy/target_uri.h"

class ClientConnection;

class ProxyTransaction final : public FilterSession::Output, public HeldTrickle::Sink {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ProxyTransaction(ClientConnection& connection);
  ~ProxyTransaction() override;
  ProxyTransaction(const ProxyTransaction&) = delete;
  ProxyTransaction& operator=(const ProxyTransaction&) = delete;

  // Serves the request whose first bytes the connection holds or awaits; headDue: when
  // its whole head must be in. Whether the connection stays for another request.
  Task<bool> Run(Clock::time_point headDue);

  // FilterSession::Output.
  Task<bool> Send(OutBytes data) override;
  bool WriteFromCall(std::string_view bytes) override;
  HeldTrickle::Sink* Trickle() override { return this; }
  // HeldTrickle::Sink.
  bool FrameTrickled(std::string_view piece, std::string& out) override;
  bool WriteTrickledAtOnce(std::string_view bytes, size_t& cbWritten) override;
  bool WriteTrickledRest(std::string_view bytes) override;

 private:
  enum class HeadRead { Ok, Gone, TimedOut, HeadTimedOut, Malformed };

  // How a request ended: decided by the stage that ended it, acted on in one place
  // (Conclude), which sends the host's error page and logs.
  struct End {
    enum class Kind {
      Complete,     // the response went out whole; its framing decides keep-alive
      Close,        // it went out, but only closing the connection tells its end
      ClientGone,   // the client went away
      Stopped,      // the host stops
      ByFilter,     // a filter finished the request or failed it
      HostError,    // the host answers uStatus with szDetail (when nothing went out yet)
      Retry,        // a kept origin connection failed before answering: a new one
      Intercepted,  // a CONNECT's TLS completed by the proxy: requests follow inside
    };
    Kind kind = Kind::Complete;
    unsigned uStatus = 0;
    std::string szDetail;
    ChainResult filter;
  };
  static End As(End::Kind kind) { return End{kind, 0, {}, {}}; }
  static End ByFilter(const ChainResult& result) { return End{End::Kind::ByFilter, 0, {}, result}; }
  static End HostError(unsigned uStatus, std::string szDetail) {
    return End{End::Kind::HostError, uStatus, std::move(szDetail), {}};
  }

  Task<HeadRead> ReadHead(RequestParser& parser, Clock::time_point headDue, std::string& szError);
  Task<End> Process(RequestParser& parser, RequestHead& head);
  // Sends the error page a request's end asks for; whether the connection may stay.
  Task<bool> Conclude(const End& end);
  // How the request ended, for the counters.
  RequestOutcome OutcomeOf(const End& end, const ChainResult& ended) const;
  // Counts the request and gives its verdict on the connection back.
  bool Counted(RequestOutcome outcome, bool bKeep);

  // CONNECT: a blind tunnel to the authority, or its TLS intercepted.
  Task<End> Tunnel(const RequestHead& head);
  // Completes the client's TLS with a leaf for the CONNECT's host (uri) itself.
  Task<End> Intercept(const TargetUri& uri);
  // Forwarding to the origin: the request head and body, then its answer.
  Task<End> Forward(RequestParser& parser, const RequestHead& head, const TargetUri& uri);
  Task<End> Relay(const TargetUri& uri, bool bHeadRequest, bool bMayRetry);
  // Hands bytes through the filters to the client; the End that stops the relay, if any.
  Task<bool> Deliver(OutBytes data, End& stop);
  // A write failed with put: noted for the request's end.
  void NoteWriteFailure(const IoResult& put);
  // Writes to the client at the rate a reader must keep while a response goes out.
  Task<bool> SendToClient(OutBytes data);
  // The filters' output, framed after the head they pass out.
  Task<bool> SendFiltered(OutBytes data);
  // A read from the origin (unless the client is gone): the client closing its
  // connection meanwhile ends the wait, which EndFill then shows as PeerGone. The watch on
  // the client lasts until the response ends.
  Task<IoResult> StartFill();
  void EndFill(IoResult& got, uint64_t& cbReceived);

  // A request body or a response starting now: the minimum rate after the client
  // time-out (at most 10 s) of grace.
  RateDeadline TransferDeadline() const;
  // The method and target of the request, fit for the log; empty before its head.
  const std::string& RequestLine();

  ClientConnection& connection_;
  const ProxyOptions& options_;
  FilterSession& session_;
  TimedIo& io_;
  // Room the connection keeps from one request to the next.
  std::string& body_;           // body content between the parser and its destination
  std::string& szRequestLine_;  // method and target, fit for the log
  ResponseFraming& framing_;
  const std::string* pszMethod_ = nullptr;  // as the client sent them
  const std::string* pszTarget_ = nullptr;
  bool bClientKeepAlive_ = false;
  int iClientVersion_ = 11;
  bool bHeadToFilters_ = false;          // the response head has been handed on
  bool bKeepAlive_ = false;              // the response's framing lets the connection stay
  bool bResponseWhole_ = false;          // the origin's response was relayed to its end
  bool bCut_ = false;                    // the origin's response broke off in its body
  uint64_t cbToClient_ = 0;              // bytes of this request that reached the client
  unsigned uStatus_ = 0;                 // for the log line
  RateDeadline* pSendRate_ = nullptr;    // while a response goes out: the reader's rate
  bool bClientClosed_ = false;           // a write found the client gone
  IoStatus sendFailure_ = IoStatus::Ok;  // how the last failed write to the client ended
  bool bTooSlowReader_ = false;          // the client read below the minimum rate
  uint64_t uClientWatch_ = 0;            // the watch on the client that is current
  bool bWatching_ = false;
  bool bFilling_ = false;  // a read from the origin is under way
  bool bClientGone_ = false;
};
