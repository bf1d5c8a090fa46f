// Relaying an origin's response through the filters to the client: the head as the
// client gets it (hop-by-hop fields replaced), then the body as content, de-chunked,
// in the pieces in which it arrives.
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <optional>

#include "host/proxy/client_connection.h"
#include "host/proxy/error_pages.h"
#include "host/proxy/host_log.h"
#include "host/proxy/response_head.h"
#include "host/proxy/socket_io.h"

ClientConnection::Delivery ClientConnection::Deliver(std::string_view data) {
  if (!chain_.Wants(SF_NOTIFY_SEND_RAW_DATA))
    return SendToClient(data.data(), data.size()) ? Delivery::Ok : Delivery::ClientGone;

  if (rawBuffer_.size() < data.size()) rawBuffer_.resize(data.size());
  memcpy(rawBuffer_.data(), data.data(), data.size());
  HTTP_FILTER_RAW_DATA raw{};
  raw.pvInData = rawBuffer_.data();
  raw.cbInData = static_cast<DWORD>(data.size());
  raw.cbInBuffer = static_cast<DWORD>(rawBuffer_.size());
  ChainResult result = chain_.SendRawData(raw);
  if (result.status != ChainStatus::Continue) {
    req_.filterEnd = result;
    return result.status == ChainStatus::Finished ? Delivery::Finished : Delivery::Error;
  }
  if (raw.cbInData == 0) return Delivery::Ok;
  return SendToClient(static_cast<const char*>(raw.pvInData), raw.cbInData) ? Delivery::Ok
                                                                            : Delivery::ClientGone;
}

ClientConnection::Next ClientConnection::RelayResponse(const TargetUri& uri, bool bHeadRequest,
                                                       bool bMayRetry, ResponseEnd& end) {
  int originFd = origin_.native_handle();
  std::optional<ResponseParser> parser;
  auto newParser = [&] {
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(kNoBodyLimit);
    if (bHeadRequest) parser->skip(true);
  };
  newParser();
  uint64_t cbReceived = 0;
  auto fill = [&] {
    IoResult got = originIn_.Fill(originFd, options_.dwOriginTimeoutMs, clientFd_, shared_.abortFd);
    cbReceived += got.cb;
    return got;
  };

  // The head; interim 1xx responses are dropped.
  for (;;) {
    boost::beast::error_code ec = FeedParser(*parser, originIn_);
    if (!ec && parser->is_header_done()) {
      if (parser->uStatus >= 100 && parser->uStatus < 200 && parser->uStatus != 101) {
        newParser();
        continue;
      }
      break;
    }
    if (ec && ec != boost::beast::http::error::need_more) {
      CloseOrigin();
      return ErrorPage(502, "the origin server " + uri.szAuthority +
                                " sent a malformed response: " + ec.message());
    }
    IoResult got = fill();
    switch (got.status) {
      case IoStatus::Ok:
        continue;
      case IoStatus::Eof:
        if (cbReceived == 0 && bMayRetry) {
          end = ResponseEnd::Retry;
          return Next::Close;
        }
        CloseOrigin();
        return ErrorPage(502, "the origin server " + uri.szAuthority +
                                  " closed the connection without a complete response");
      case IoStatus::TimedOut:
        CloseOrigin();
        return ErrorPage(504, "the origin server " + uri.szAuthority + " did not answer within " +
                                  SecondsText(options_.dwOriginTimeoutMs));
      case IoStatus::Failed:
        CloseOrigin();
        if (got.iErrno == ECONNRESET && cbReceived == 0 && bMayRetry) {
          end = ResponseEnd::Retry;
          return Next::Close;
        }
        return ErrorPage(502,
                         "the origin server " + uri.szAuthority +
                             (got.iErrno == ENOBUFS ? std::string(" sent too large a response head")
                                                    : ": " + std::string(strerror(got.iErrno))));
      default:  // the client went away, or the host stops
        CloseOrigin();
        return Next::Close;
    }
  }
  if (parser->uStatus == 101) {
    CloseOrigin();
    return ErrorPage(502, "the origin server " + uri.szAuthority +
                              " switched protocols, which this proxy does not relay");
  }

  bool bNoBody = parser->is_done();
  bool bChunked = parser->chunked();
  std::optional<uint64_t> cbLength;
  if (parser->content_length()) cbLength = *parser->content_length();
  bool bKeepAlive = req_.bClientKeepAlive && !shared_.pbStopping->load() &&
                    (bNoBody || (cbLength.has_value() && !bChunked));

  ResponseHeadInput input;
  input.uStatus = parser->uStatus;
  input.reason = parser->szReason;
  input.fields = parser->fields;
  input.bDechunked = bChunked;
  input.bKeepAlive = bKeepAlive;
  input.extraFields = req_.szExtraFields;
  std::string szHead = BuildClientResponseHead(std::move(input));
  req_.uStatus = parser->uStatus;
  req_.cbExpected = szHead.size() + (bNoBody ? 0 : cbLength.value_or(0));
  req_.bHeadToFilters = true;

  auto stop = [&](Delivery delivery) {
    CloseOrigin();
    if (delivery == Delivery::Finished || delivery == Delivery::Error)
      return EndedByFilter(req_.filterEnd);
    return Next::Close;
  };
  // The head goes on together with the body bytes that came with it, as one chunk.
  body_.clear();
  if (!parser->is_done()) {
    parser->SetBodySink(&body_, kBodyPiece);
    FeedParser(*parser, originIn_);  // an error shows again in the loop below
    szHead += body_;
    body_.clear();
  }
  Delivery delivery = Deliver(szHead);
  if (delivery != Delivery::Ok) return stop(delivery);

  // The body.
  while (!parser->is_done()) {
    body_.clear();
    parser->SetBodySink(&body_, kBodyPiece);
    boost::beast::error_code ec = FeedParser(*parser, originIn_);
    if (!body_.empty()) {
      delivery = Deliver(body_);
      body_.clear();
      if (delivery != Delivery::Ok) return stop(delivery);
    }
    if (ec == boost::beast::http::error::need_more) {
      IoResult got = fill();
      if (got.status == IoStatus::Ok) continue;
      if (got.status == IoStatus::Eof && parser->need_eof()) {
        parser->put_eof(ec);
        if (!ec) break;
      }
      const char* szWhy = got.status == IoStatus::TimedOut ? "timed out"
                          : got.status == IoStatus::Eof    ? "closed the connection"
                          : got.status == IoStatus::Failed ? "failed"
                                                           : "";
      if (*szWhy != '\0')
        HostLog("client %s: the origin server %s %s in the middle of the response body",
                szClient_.c_str(), uri.szAuthority.c_str(), szWhy);
      return stop(Delivery::ClientGone);
    }
    if (ec) {
      HostLog("client %s: the origin server %s sent a malformed response body: %s",
              szClient_.c_str(), uri.szAuthority.c_str(), ec.message().c_str());
      return stop(Delivery::ClientGone);
    }
  }
  parser->SetBodySink(nullptr, 0);
  // The origin connection serves the next request only when the response ended
  // by its framing and the origin keeps it open.
  if (!parser->keep_alive() || !originIn_.Empty()) CloseOrigin();
  return bKeepAlive ? Next::KeepOpen : Next::Close;
}
