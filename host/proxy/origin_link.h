// A client connection's link to the origin server of its current request:
// connecting (or taking a kept connection from the shared pool), sending the
// request head and body, and at the end either keeping the connection for later
// requests or closing it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/net/event_loop.h"
#include "host/net/input_buffer.h"
#include "host/net/stream.h"
#include "host/net/timed_io.h"
#include "host/proxy/message_parser.h"
#include "host/proxy/origin_pools.h"
#include "host/proxy/origin_request_head.h"
#include "host/proxy/origin_tls.h"
#include "host/proxy/target_uri.h"

struct LinkOutcome {
  bool bOk = false;
  unsigned uErrorStatus = 502;  // 502, or 504 for a time-out
  std::string szReason;         // why it failed, for the log and the error page
};

enum class BodyRelay {
  Ok,
  ClientGone,
  ClientTimedOut,
  ClientTooSlow,
  Malformed,
  OriginFailed,
  Stopped
};

class OriginLink {
 public:
  // tls: the TLS of https origins (null: no https origins).
  OriginLink(EventLoop& loop, OriginPools& pools, TimedIo& io, const OriginTls* pTls = nullptr);
  ~OriginLink();
  OriginLink(const OriginLink&) = delete;
  OriginLink& operator=(const OriginLink&) = delete;

  // A connection to the URI's host and port: a kept one unless bFresh, else a new
  // one within the connect time-out (for https, its TLS handshake included).
  Task<LinkOutcome> Open(const TargetUri& uri, bool bFresh, uint32_t dwConnectTimeoutMs);
  // A kept connection to the URI's host and port, when the pools have one.
  bool TakeKept(const TargetUri& uri);
  bool Reused() const { return bReused_; }
  bool IsOpen() const { return stream_.IsOpen(); }

  Task<IoResult> Send(std::string_view data, uint32_t dwTimeoutMs) {
    return io_.Write(stream_, data, dwTimeoutMs);
  }
  Task<IoResult> Fill(uint32_t dwTimeoutMs) { return io_.Read(stream_, in_, dwTimeoutMs); }
  InputBuffer& In() { return in_; }
  Stream& Connection() { return stream_; }

  // Relays the client's request body as its framing says (a chunked body goes on
  // chunked) from the client's socket and input buffer; the client must keep the
  // rate. A chunked body with bare LF line ends is malformed at once.
  Task<BodyRelay> RelayRequestBody(RequestParser& parser, BodyFraming framing, Stream& client,
                                   InputBuffer& clientIn, RateDeadline& rate,
                                   uint32_t dwClientTimeoutMs, uint32_t dwOriginTimeoutMs);

  // The response ended by its framing, the origin keeps the connection and nothing
  // more has arrived: it goes to the pool. Anything else closes it.
  void Finish(bool bReusable);
  void Close();
  // The buffers serve one request after another; an idle client connection gives
  // them back.
  void ReleaseBuffers();

 private:
  // The TLS handshake on a connection just made, by the deadline of the connect.
  Task<LinkOutcome> StartTls(const TargetUri& uri, std::string szKey,
                             std::chrono::steady_clock::time_point deadline);

  EventLoop& loop_;
  OriginPools& pools_;
  TimedIo& io_;
  const OriginTls* pTls_;
  Stream stream_;
  InputBuffer in_;
  std::string szKey_;  // OriginKeyOf the open connection
  bool bReused_ = false;
  std::string body_;
};
