// Forwarding a request to its origin server: the origin connection (a kept one
// when the pool has it), the request head and the request body, then the answer.
#include <boost/beast/http/error.hpp>
#include <cstring>

#include "host/common/option_values.h"
#include "host/proxy/client_connection.h"
#include "host/proxy/error_pages.h"

namespace {

// HTTP/1.0 has no interim answers, so the version must be at least 1.1 (11).
bool WantsContinue(const RequestHead& head) {
  const HeaderField* pExpect = FindField(head.fields, "Expect");
  return pExpect != nullptr && head.iVersion >= 11 && HasToken(pExpect->szValue, "100-continue");
}

}  // namespace

// Makes at most two attempts, the second only for a request without a body whose first attempt ran
// on a kept connection. Each attempt opens the origin, sends the head, relays the body if there is
// one, and leaves the answer to RelayResponse. A body is read from the client as it is sent and
// cannot be replayed, hence no second attempt with one.
Task<RequestEnd> ClientConnection::Forward(RequestParser& parser, const RequestHead& head,
                                           const TargetUri& uri) {
  BodyFraming framing = BodyFraming::None;
  if (parser.chunked()) {
    framing = BodyFraming::Chunked;
  } else if (parser.content_length().value_or(0) > 0) {
    // A Content-Length of 0 stays None, so such a request may still be retried.
    framing = BodyFraming::Length;
  }
  // An answer to HEAD has no body even if it states a length, so RelayResponse has to know.
  bool bHeadRequest = EqualsNoCase(head.szMethod, "HEAD");
  // Built once, so that a second attempt sends the same bytes.
  std::string szOriginHead = BuildOriginRequestHead(head, uri, framing);

  for (int attempt = 0;; ++attempt) {
    LinkOutcome open = co_await origin_.Open(uri, attempt > 0, options_.dwConnectTimeoutMs);
    if (!open.bOk) co_return HostError(open.uErrorStatus, open.szReason);
    // A kept origin connection may have been closed since its last answer: a
    // request without a body is sent once more on a new one.
    bool bMayRetry = origin_.Reused() && attempt == 0 && framing == BodyFraming::None;

    IoResult sent = co_await origin_.Send(szOriginHead, options_.dwOriginTimeoutMs);
    if (sent.status != IoStatus::Ok) {
      origin_.Close();
      // Tested before the retry, so that a stop does not begin another attempt.
      if (sent.status == IoStatus::Stopped) co_return RequestEnd::As(RequestEnd::Kind::Stopped);
      // On attempt 1 bMayRetry is false, so a second failure ends in the 502 below.
      if (bMayRetry) continue;
      co_return HostError(502, "the request cannot be sent to the origin server " +
                                   uri.szAuthority + ": " +
                                   (sent.iErrno != 0 ? strerror(sent.iErrno) : "time-out"));
    }

    if (framing != BodyFraming::None) {
      // The host gives the interim answer itself, once the origin has taken the head; a client
      // waiting for it would otherwise hold its body back.
      if (WantsContinue(head)) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        IoResult put = co_await io_.Write(client_, kContinue, options_.dwClientTimeoutMs);
        if (put.status != IoStatus::Ok) {
          // The origin was promised a body that will not come, so this connection cannot carry
          // another request.
          origin_.Close();
          co_return RequestEnd::As(RequestEnd::Kind::ClientGone);
        }
      }
      RateDeadline rate = TransferDeadline();
      BodyRelay relayed =
          co_await origin_.RelayRequestBody(parser, framing, client_, clientIn_, rate,
                                            options_.dwClientTimeoutMs, options_.dwOriginTimeoutMs);
      // After a partial body the origin would read the next request as the rest of this one.
      if (relayed != BodyRelay::Ok) origin_.Close();
      switch (relayed) {
        case BodyRelay::Ok:
          break;
        case BodyRelay::ClientGone:
          co_return RequestEnd::As(RequestEnd::Kind::ClientGone);
        case BodyRelay::Stopped:
          co_return RequestEnd::As(RequestEnd::Kind::Stopped);
        case BodyRelay::ClientTimedOut:
          co_return HostError(408, "The request body did not arrive within " +
                                       SecondsText(options_.dwClientTimeoutMs) + ".");
        case BodyRelay::ClientTooSlow:
          co_return HostError(408, "The request body came slower than " +
                                       std::to_string(options_.dwMinRate) + " bytes/s.");
        case BodyRelay::Malformed:
          co_return HostError(400, "malformed request body");
        case BodyRelay::OriginFailed:
          co_return HostError(
              502, "the origin server " + uri.szAuthority + " did not take the request body");
      }
    }

    // Every case must leave the switch by continue, which goes on with the for loop, or by
    // co_return; falling out would start another attempt.
    switch (co_await RelayResponse(uri, bHeadRequest, bMayRetry)) {
      case Relayed::Retry:
        continue;
      case Relayed::Complete:
        co_return RequestEnd::As(RequestEnd::Kind::Complete);
      case Relayed::Close:
        co_return RequestEnd::As(RequestEnd::Kind::Close);
      case Relayed::ClientGone:
        co_return RequestEnd::As(RequestEnd::Kind::ClientGone);
      case Relayed::Stopped:
        co_return RequestEnd::As(RequestEnd::Kind::Stopped);
      // For this end and for Failed the details are in req_, not in the Relayed value.
      case Relayed::ByFilter:
        co_return ByFilter(req_.filterEnd);
      case Relayed::Failed:
        co_return req_.failure;
    }
  }
}
