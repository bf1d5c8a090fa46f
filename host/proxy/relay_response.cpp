// Relaying an origin's response through the filters to the client: the head as the
// client gets it (hop-by-hop fields replaced), then the body as content, de-chunked,
// in the pieces in which it arrives.
#include <sys/socket.h>

#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "host/common/host_log.h"
#include "host/proxy/client_connection.h"
#include "host/proxy/error_pages.h"
#include "host/proxy/response_head.h"

namespace {

// Whether the client has closed or reset its connection (bytes it sent meanwhile,
// a pipelined request, do not count).
bool HasClosed(int fd) {
  char c;
  ssize_t got = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got == 0) return true;
  return got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// A response whose end on the wire is not beyond doubt leaves its connection
// unfit for another request: an HTTP/1.0 answer, or one with more than one
// field that frames it.
bool FramingInDoubt(int iVersion, const HeaderFields& fields) {
  if (iVersion < 11) return true;
  size_t cFraming = 0;
  for (const HeaderField& field : fields) {
    if (EqualsNoCase(field.szName, "Content-Length") ||
        EqualsNoCase(field.szName, "Transfer-Encoding"))
      ++cFraming;
  }
  return cFraming > 1;
}

// A status line without its reason phrase and the space before it ("HTTP/1.1 200"),
// which browsers take, gets the space that the parser asks for.
void AddMissingReasonSpace(InputBuffer& in) {
  const std::string_view data = in.Data();
  auto digit = [&](size_t i) { return data[i] >= '0' && data[i] <= '9'; };
  if (data.size() < 13 || data.compare(0, 5, "HTTP/") != 0 || !digit(5) || data[6] != '.' ||
      !digit(7) || data[8] != ' ' || !digit(9) || !digit(10) || !digit(11) || data[12] != '\r')
    return;
  in.Insert(12, " ");
}

// The end of a chunked body after a chunk's data, and a chunk's end alone.
constexpr std::string_view kChunkEndAndLastChunk = "\r\n0\r\n\r\n";
constexpr std::string_view kChunkEnd = kChunkEndAndLastChunk.substr(0, 2);

}  // namespace

Task<ClientConnection::Delivery> ClientConnection::SendChunk(std::string_view piece, bool bLast) {
  std::string sizeLine;
  AppendChunkSize(sizeLine, piece.size());
  bool bSent = co_await SendToClient({sizeLine, piece, bLast ? kChunkEndAndLastChunk : kChunkEnd});
  co_return bSent ? Delivery::Ok : Delivery::ClientGone;
}

Task<IoResult> ClientConnection::FillFromOrigin(uint64_t& cbReceived) {
  if (bClientGone_) co_return IoResult{IoStatus::PeerGone, 0, 0};
  if (!bWatching_) {
    // One watch for the whole response; it ends at the client's first byte or end.
    bWatching_ = true;
    uint64_t uWatch = ++uClientWatch_;
    std::weak_ptr<int> alive = alive_;
    client_.async_wait(boost::asio::ip::tcp::socket::wait_read,
                       [this, alive, uWatch](const boost::system::error_code& ec) {
                         if (ec || alive.expired() || uWatch != uClientWatch_) return;
                         if (!HasClosed(client_.native_handle())) return;
                         bClientGone_ = true;
                         if (bFilling_) io_.Interrupt();
                       });
  }
  bFilling_ = true;
  IoResult got = co_await origin_.Fill(options_.dwOriginTimeoutMs);
  bFilling_ = false;
  cbReceived += got.cb;
  if (bClientGone_ && got.status == IoStatus::Stopped) got.status = IoStatus::PeerGone;
  co_return got;
}

void ClientConnection::EndClientWatch() {
  ++uClientWatch_;
  bClientGone_ = false;
  if (!bWatching_) return;
  bWatching_ = false;
  boost::system::error_code ignored;
  client_.cancel(ignored);
}

Task<ClientConnection::Delivery> ClientConnection::Deliver(OutBytes data) {
  if (!chain_.Wants(SF_NOTIFY_SEND_RAW_DATA)) {
    if (!framing_.Armed())
      co_return co_await SendToClient(data) ? Delivery::Ok : Delivery::ClientGone;
    // The filters stopped looking at a response whose framing is theirs.
    for (std::string_view part : data.parts) {
      if (!part.empty() && !co_await SendToClient(framing_.Frame(part)))
        co_return Delivery::ClientGone;
    }
    co_return Delivery::Ok;
  }

  // The filters see the pieces as one chunk, in a buffer they may change.
  const size_t cb = data.Size();
  if (cbRawBuffer_ < cb) {
    cbRawBuffer_ = std::max(cb, kBodyPiece);
    rawBuffer_ = std::make_unique_for_overwrite<char[]>(cbRawBuffer_);
  }
  size_t cbAt = 0;
  for (std::string_view part : data.parts) {
    if (part.empty()) continue;
    memcpy(rawBuffer_.get() + cbAt, part.data(), part.size());
    cbAt += part.size();
  }
  HTTP_FILTER_RAW_DATA raw{};
  raw.pvInData = rawBuffer_.get();
  raw.cbInData = static_cast<DWORD>(cb);
  raw.cbInBuffer = static_cast<DWORD>(cbRawBuffer_);
  ChainResult result;
  co_await Call([&] { result = chain_.SendRawData(raw); });
  if (result.status != ChainStatus::Continue) {
    req_.filterEnd = result;
    co_return result.status == ChainStatus::Finished ? Delivery::Finished : Delivery::Error;
  }
  if (raw.cbInData == 0) co_return Delivery::Ok;
  bool bSent = co_await SendToClient(
      framing_.Frame(std::string_view(static_cast<const char*>(raw.pvInData), raw.cbInData)));
  co_return bSent ? Delivery::Ok : Delivery::ClientGone;
}

Task<ClientConnection::Relayed> ClientConnection::RelayResponse(const TargetUri& uri,
                                                                bool bHeadRequest, bool bMayRetry) {
  InputBuffer& in = origin_.In();
  // From the head on, the client must keep reading at the minimum rate.
  RateDeadline sendRate = TransferDeadline();
  struct WatchEnd {
    ClientConnection& connection;
    ~WatchEnd() {
      connection.EndClientWatch();
      connection.req_.pSendRate = nullptr;
    }
  } watchEnd{*this};
  std::optional<ResponseParser> parser;
  auto newParser = [&] {
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(kNoBodyLimit);
    if (bHeadRequest) parser->skip(true);
  };
  newParser();
  uint64_t cbReceived = 0;
  auto fail = [&](unsigned uStatus, std::string szDetail) {
    origin_.Close();
    req_.failure = HostError(uStatus, std::move(szDetail));
    return Relayed::Failed;
  };

  // The head; interim 1xx responses are dropped.
  for (;;) {
    AddMissingReasonSpace(in);
    boost::beast::error_code ec = FeedParser(*parser, in);
    if (!ec && parser->is_header_done()) {
      if (parser->uStatus >= 100 && parser->uStatus < 200 && parser->uStatus != 101) {
        newParser();
        continue;
      }
      break;
    }
    if (ec && ec != boost::beast::http::error::need_more)
      co_return fail(502, "the origin server " + uri.szAuthority +
                              " sent a malformed response: " + ec.message());
    IoResult got = co_await FillFromOrigin(cbReceived);
    switch (got.status) {
      case IoStatus::Ok:
        continue;
      case IoStatus::Eof:
        if (cbReceived == 0 && bMayRetry) {
          origin_.Close();
          co_return Relayed::Retry;
        }
        co_return fail(502, "the origin server " + uri.szAuthority +
                                " closed the connection without a complete response");
      case IoStatus::TimedOut:
        co_return fail(504, "the origin server " + uri.szAuthority + " did not answer within " +
                                SecondsText(options_.dwOriginTimeoutMs));
      case IoStatus::Failed:
        if (got.iErrno == ECONNRESET && cbReceived == 0 && bMayRetry) {
          origin_.Close();
          co_return Relayed::Retry;
        }
        co_return fail(502,
                       "the origin server " + uri.szAuthority +
                           (got.iErrno == ENOBUFS ? std::string(" sent too large a response head")
                                                  : ": " + std::string(strerror(got.iErrno))));
      default:  // the client went away, or the host stops
        origin_.Close();
        co_return got.status == IoStatus::PeerGone ? Relayed::ClientGone : Relayed::Stopped;
    }
  }
  if (parser->uStatus == 101)
    co_return fail(502, "the origin server " + uri.szAuthority +
                            " switched protocols, which this proxy does not relay");

  bool bNoBody = parser->is_done();
  bool bChunked = parser->chunked();
  std::optional<uint64_t> cbLength;
  if (parser->content_length()) cbLength = *parser->content_length();
  // A body without a length (chunked, or ended by the origin's close) goes to an
  // HTTP/1.1 client chunked. When no filter looks at it the host frames it here;
  // the filters get it as content, and what they pass out is framed as its head
  // allows (ChunkedOutput). To an HTTP/1.0 client closing tells its end.
  bool bNoLength = !bNoBody && (bChunked || !cbLength.has_value());
  bool bRawFilters = chain_.Wants(SF_NOTIFY_SEND_RAW_DATA);
  bool bChunkedOut = bNoLength && req_.iClientVersion >= 11 && !bRawFilters;
  bool bRechunked = bNoLength && req_.iClientVersion >= 11 && bRawFilters;
  if (bRechunked) framing_.Arm();
  req_.bChunkedOut = bChunkedOut;
  req_.bKeepAlive = req_.bClientKeepAlive && !shared_.pbStopping->load() &&
                    (!bNoLength || bChunkedOut || bRechunked);

  bool bInDoubt = FramingInDoubt(parser->iVersion, parser->fields);
  ResponseHeadInput input;
  input.uStatus = parser->uStatus;
  input.reason = parser->szReason;
  input.fields = std::move(parser->fields);  // the parser needs them no more
  input.bDechunked = bChunked && !bChunkedOut;
  input.bChunkedOut = bChunkedOut;
  input.bKeepAlive = req_.bKeepAlive;
  input.extraFields = req_.szExtraFields;
  std::string szHead = BuildClientResponseHead(std::move(input));
  req_.uStatus = parser->uStatus;
  req_.cbExpected = szHead.size() + (bNoBody ? 0 : cbLength.value_or(0));
  req_.bHeadToFilters = true;
  req_.pSendRate = &sendRate;

  auto stop = [&](Delivery delivery) {
    origin_.Close();
    if (delivery == Delivery::Finished || delivery == Delivery::Error) return Relayed::ByFilter;
    return Relayed::ClientGone;
  };
  // The head goes on together with the body bytes that came with it, as one chunk
  // (one write: the head, the body, and for a body going out chunked what ends them).
  bool bLastSent = false;  // a body going out chunked has had its last chunk
  body_.clear();
  // From the body on, each feed takes all the bytes at hand (up to the sink's room),
  // not one chunk at a time: a chunked response that arrived whole goes on in one
  // write, with its last chunk.
  parser->eager(true);
  if (!parser->is_done()) {
    parser->SetBodySink(&body_, kBodyPiece);
    FeedParser(*parser, in);  // an error shows again in the loop below
  }
  std::string_view tail;
  if (bChunkedOut) {
    if (!body_.empty()) AppendChunkSize(szHead, body_.size());
    // The last chunk goes in the same write when the whole body came with the head.
    bLastSent = parser->is_done();
    tail = body_.empty() ? (bLastSent ? kLastChunk : std::string_view())
                         : (bLastSent ? kChunkEndAndLastChunk : kChunkEnd);
  }
  Delivery delivery = co_await Deliver({szHead, body_, tail});
  body_.clear();
  if (delivery != Delivery::Ok) co_return stop(delivery);

  // The body.
  while (!parser->is_done()) {
    body_.clear();
    parser->SetBodySink(&body_, kBodyPiece);
    boost::beast::error_code ec = FeedParser(*parser, in);
    if (!body_.empty()) {
      bLastSent = bChunkedOut && parser->is_done();
      delivery = bChunkedOut ? co_await SendChunk(body_, bLastSent) : co_await Deliver(body_);
      body_.clear();
      if (delivery != Delivery::Ok) co_return stop(delivery);
    }
    if (ec == boost::beast::http::error::need_more) {
      IoResult got = co_await FillFromOrigin(cbReceived);
      if (got.status == IoStatus::Ok) continue;
      if (got.status == IoStatus::Eof && parser->need_eof()) {
        parser->put_eof(ec);
        if (!ec) break;
      }
      std::string szWhy = got.status == IoStatus::TimedOut ? "timed out"
                          : got.status == IoStatus::Eof    ? "closed the connection"
                          : got.status == IoStatus::Failed
                              ? std::string("failed: ") + strerror(got.iErrno)
                              : "";
      origin_.Close();
      if (szWhy.empty())
        co_return got.status == IoStatus::PeerGone ? Relayed::ClientGone : Relayed::Stopped;
      HostLog("client %s: the origin server %s %s in the middle of the response body (%s)",
              szClient_.c_str(), uri.szAuthority.c_str(), szWhy.c_str(), szRequestLine_.c_str());
      co_return Relayed::Close;
    }
    if (ec) {
      HostLog("client %s: the origin server %s sent a malformed response body: %s (%s)",
              szClient_.c_str(), uri.szAuthority.c_str(), ec.message().c_str(),
              szRequestLine_.c_str());
      origin_.Close();
      co_return Relayed::Close;
    }
  }
  parser->SetBodySink(nullptr, 0);
  if (bChunkedOut && !bLastSent && !co_await SendToClient(kLastChunk)) {
    origin_.Close();
    co_return Relayed::ClientGone;
  }
  // The origin connection serves a later request only when the response ended by
  // its framing beyond doubt and the origin keeps it open.
  origin_.Finish(parser->keep_alive() && !parser->need_eof() && !bInDoubt);
  req_.bResponseWhole = true;
  co_return req_.bKeepAlive ? Relayed::Complete : Relayed::Close;
}
