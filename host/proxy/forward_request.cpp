// Forwarding a request to its origin server: the origin connection (kept for the
// next request of the same client when the origin allows it), the request head and
// the request body.
#include <boost/beast/http/error.hpp>
#include <cstdio>
#include <cstring>

#include "host/proxy/client_connection.h"
#include "host/proxy/error_pages.h"
#include "host/proxy/host_log.h"
#include "host/proxy/origin_connect.h"
#include "host/proxy/socket_io.h"

namespace {

bool WantsContinue(const RequestHead& head) {
  const HeaderField* pExpect = FindField(head.fields, "Expect");
  return pExpect != nullptr && head.iVersion >= 11 && HasToken(pExpect->szValue, "100-continue");
}

}  // namespace

bool ClientConnection::OpenOrigin(const TargetUri& uri, bool& bReused, unsigned& uErrorStatus,
                                  std::string& szError) {
  std::string szKey = uri.szHost + ":" + std::to_string(uri.wPort);
  bReused = false;
  if (origin_.is_open() && szOriginKey_ == szKey && originIn_.Empty() &&
      !PeerHasGone(origin_.native_handle())) {
    bReused = true;
    return true;
  }
  CloseOrigin();
  ConnectOutcome outcome =
      ConnectToOrigin(io_, uri.szHost, uri.wPort, options_.dwConnectTimeoutMs, origin_);
  if (!outcome.bOk) {
    uErrorStatus = outcome.bTimedOut ? 504 : 502;
    szError = outcome.szReason;
    return false;
  }
  szOriginKey_ = szKey;
  return true;
}

ClientConnection::Next ClientConnection::Forward(RequestParser& parser, const RequestHead& head,
                                                 const TargetUri& uri) {
  BodyFraming framing = BodyFraming::None;
  if (parser.chunked()) {
    framing = BodyFraming::Chunked;
  } else if (parser.content_length().value_or(0) > 0) {
    framing = BodyFraming::Length;
  }
  bool bHeadRequest = EqualsNoCase(head.szMethod, "HEAD");
  std::string szOriginHead = BuildOriginRequestHead(head, uri, framing);

  for (int attempt = 0;; ++attempt) {
    bool bReused = false;
    unsigned uErrorStatus = 502;
    std::string szError;
    if (!OpenOrigin(uri, bReused, uErrorStatus, szError)) return ErrorPage(uErrorStatus, szError);
    // A kept origin connection may have been closed since its last answer: a
    // request without a body is sent once more on a new one.
    bool bMayRetry = bReused && attempt == 0 && framing == BodyFraming::None;

    IoResult sent = WriteAll(origin_.native_handle(), szOriginHead.data(), szOriginHead.size(),
                             options_.dwOriginTimeoutMs);
    if (sent.status != IoStatus::Ok) {
      CloseOrigin();
      if (bMayRetry) continue;
      return ErrorPage(502, "the request cannot be sent to the origin server " + uri.szAuthority +
                                ": " + (sent.iErrno != 0 ? strerror(sent.iErrno) : "time-out"));
    }

    if (framing != BodyFraming::None) {
      if (WantsContinue(head)) {
        static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        IoResult put =
            WriteAll(clientFd_, kContinue, sizeof kContinue - 1, options_.dwClientTimeoutMs);
        if (put.status != IoStatus::Ok) return Next::Close;
      }
      switch (RelayRequestBody(parser, framing)) {
        case BodyRelay::Ok:
          break;
        case BodyRelay::ClientGone:
          CloseOrigin();
          return Next::Close;
        case BodyRelay::ClientTimedOut:
          CloseOrigin();
          return ErrorPage(408, "The request body did not arrive within " +
                                    SecondsText(options_.dwClientTimeoutMs) + ".");
        case BodyRelay::Malformed:
          CloseOrigin();
          return ErrorPage(400, "malformed request body");
        case BodyRelay::OriginFailed:
          CloseOrigin();
          return ErrorPage(
              502, "the origin server " + uri.szAuthority + " did not take the request body");
      }
    }

    ResponseEnd end = ResponseEnd::Done;
    Next next = RelayResponse(uri, bHeadRequest, bMayRetry, end);
    if (end == ResponseEnd::Retry) {
      CloseOrigin();
      continue;
    }
    return next;
  }
}

ClientConnection::BodyRelay ClientConnection::RelayRequestBody(RequestParser& parser,
                                                               BodyFraming framing) {
  int originFd = origin_.native_handle();
  auto sendToOrigin = [&](const char* p, size_t cb) {
    return WriteAll(originFd, p, cb, options_.dwOriginTimeoutMs).status == IoStatus::Ok;
  };
  while (!parser.is_done()) {
    body_.clear();
    parser.SetBodySink(&body_, kBodyPiece);
    boost::beast::error_code ec = FeedParser(parser, clientIn_);
    if (!body_.empty()) {
      if (framing == BodyFraming::Chunked) {
        char szSize[24];
        int cb = snprintf(szSize, sizeof szSize, "%zx\r\n", body_.size());
        body_ += "\r\n";
        if (!sendToOrigin(szSize, static_cast<size_t>(cb))) return BodyRelay::OriginFailed;
      }
      if (!sendToOrigin(body_.data(), body_.size())) return BodyRelay::OriginFailed;
      body_.clear();
    }
    if (ec == boost::beast::http::error::need_more) {
      IoResult got = clientIn_.Fill(clientFd_, options_.dwClientTimeoutMs, -1, shared_.abortFd);
      if (got.status == IoStatus::TimedOut) return BodyRelay::ClientTimedOut;
      if (got.status != IoStatus::Ok) return BodyRelay::ClientGone;
    } else if (ec) {
      return BodyRelay::Malformed;
    }
  }
  parser.SetBodySink(nullptr, 0);
  if (framing == BodyFraming::Chunked && !sendToOrigin("0\r\n\r\n", 5))
    return BodyRelay::OriginFailed;
  return BodyRelay::Ok;
}
