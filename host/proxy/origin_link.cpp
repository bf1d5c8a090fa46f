#include "host/proxy/origin_link.h"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <cstring>
#include <vector>

#include "host/common/option_values.h"
#include "host/proxy/error_pages.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kOriginBuffer = 64 * 1024;

// An LF at index 0 is not reported, since the byte before it is not in view. "a\r\n" gives false,
// "a\nb" gives true.
bool HasBareLineFeed(std::string_view data) {
  for (size_t i = data.find('\n'); i != std::string_view::npos; i = data.find('\n', i + 1)) {
    if (i > 0 && data[i - 1] != '\r') return true;
  }
  return false;
}

}  // namespace

OriginLink::OriginLink(EventLoop& loop, OriginPools& pools, TimedIo& io, const OriginTls* pTls)
    : loop_(loop), pools_(pools), io_(io), pTls_(pTls), stream_(loop.Io()), in_(kOriginBuffer) {}

OriginLink::~OriginLink() { Close(); }

bool OriginLink::TakeKept(const TargetUri& uri) {
  std::string szKey = OriginKeyOf(uri);
  Close();
  bReused_ = false;
  if (!pools_.Take(loop_, szKey, stream_)) return false;
  szKey_ = std::move(szKey);
  bReused_ = true;
  return true;
}

Task<LinkOutcome> OriginLink::Open(const TargetUri& uri, bool bFresh, uint32_t dwConnectTimeoutMs) {
  LinkOutcome outcome;
  if (!bFresh && TakeKept(uri)) {
    outcome.bOk = true;
    co_return outcome;
  }
  std::string szKey = OriginKeyOf(uri);
  Close();
  bReused_ = false;
  boost::system::error_code ec;
  const std::string szName = uri.szHost + ":" + std::to_string(uri.wPort);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwConnectTimeoutMs);
  std::vector<tcp::endpoint> endpoints;
  asio::ip::address literal = asio::ip::make_address(uri.szHost, ec);
  if (!ec) {
    endpoints.emplace_back(literal, uri.wPort);
  } else {
    // Name resolution blocks: it runs where filter calls run.
    auto resolve = [&] {
      tcp::resolver resolver(loop_.Io());
      auto results = resolver.resolve(uri.szHost, std::to_string(uri.wPort),
                                      tcp::resolver::numeric_service, ec);
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    };
    co_await loop_.RunBlocking(resolve);
  }
  if (endpoints.empty()) {
    outcome.szReason = "the origin server " + szName +
                       " cannot be found: " + (ec ? ec.message() : std::string("no address"));
    co_return outcome;
  }

  std::string szLastError = "no address";
  bool bTimedOut = false;
  for (const tcp::endpoint& endpoint : endpoints) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      bTimedOut = true;
      break;
    }
    stream_.Close();
    stream_.Transport().open(endpoint.protocol(), ec);
    if (ec) {
      szLastError = ec.message();
      continue;
    }
    stream_.Transport().set_option(tcp::no_delay(true), ec);
    IoResult result = co_await io_.Connect(stream_, endpoint, static_cast<uint32_t>(left.count()));
    if (result.status == IoStatus::Ok) {
      if (uri.bTls) co_return co_await StartTls(uri, std::move(szKey), deadline);
      szKey_ = szKey;
      outcome.bOk = true;
      co_return outcome;
    }
    if (result.status == IoStatus::TimedOut) {
      bTimedOut = true;
      break;
    }
    if (result.status == IoStatus::Stopped) {
      szLastError = "the proxy stops";
      break;
    }
    szLastError = strerror(result.iErrno);
  }
  stream_.Close();
  if (bTimedOut) {
    outcome.uErrorStatus = 504;
    outcome.szReason = "the origin server " + szName + " did not accept a connection within " +
                       SecondsText(dwConnectTimeoutMs);
  } else {
    outcome.szReason = "the origin server " + szName + " cannot be reached: " + szLastError;
  }
  co_return outcome;
}

Task<LinkOutcome> OriginLink::StartTls(const TargetUri& uri, std::string szKey,
                                       std::chrono::steady_clock::time_point deadline) {
  LinkOutcome outcome;
  SSL* pSsl = pTls_ != nullptr ? pTls_->NewSession(uri.szTlsName) : nullptr;
  if (pSsl == nullptr) {
    stream_.Close();
    outcome.szReason = "no TLS session can be made for the origin server " + uri.szAuthority;
    co_return outcome;
  }
  stream_.StartTls(pSsl);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  std::string szWhy;
  IoResult shaken = co_await io_.Handshake(
      stream_, static_cast<uint32_t>(std::max<int64_t>(left.count(), 1)), szWhy);
  if (shaken.status == IoStatus::Ok) {
    szKey_ = std::move(szKey);
    outcome.bOk = true;
    co_return outcome;
  }
  stream_.Close();
  if (shaken.status == IoStatus::TimedOut) {
    outcome.uErrorStatus = 504;
    szWhy = "no answer in time";
  } else if (shaken.status == IoStatus::Stopped) {
    szWhy = "the proxy stops";
  } else if (shaken.status == IoStatus::Eof) {
    szWhy = "the connection ended in the middle of the handshake";
  }
  outcome.szReason =
      "the TLS handshake with the origin server " + uri.szAuthority + " failed: " + szWhy;
  co_return outcome;
}

Task<BodyRelay> OriginLink::RelayRequestBody(RequestParser& parser, BodyFraming framing,
                                             Stream& client, InputBuffer& clientIn,
                                             RateDeadline& rate, uint32_t dwClientTimeoutMs,
                                             uint32_t dwOriginTimeoutMs) {
  parser.eager(true);  // all the body bytes at hand in one feed
  while (!parser.is_done()) {
    body_.clear();
    parser.SetBodySink(&body_, kBodyPiece);
    boost::beast::error_code ec = FeedParser(parser, clientIn);
    if (!body_.empty()) {
      std::string chunk;
      if (framing == BodyFraming::Chunked) AppendChunk(chunk, body_);
      IoResult put = co_await io_.Write(stream_, framing == BodyFraming::Chunked ? chunk : body_,
                                        dwOriginTimeoutMs);
      if (put.status == IoStatus::Stopped) co_return BodyRelay::Stopped;
      if (put.status != IoStatus::Ok) co_return BodyRelay::OriginFailed;
      body_.clear();
    }
    if (ec == boost::beast::http::error::need_more) {
      // The parser takes every complete CRLF line at once, and waits for the rest of
      // one that has not all arrived (a chunk's closing CRLF goes with the next size
      // line): an LF it left unread without its CR is a bare LF, and it would wait
      // for that CR for ever.
      if (framing == BodyFraming::Chunked && parser.SinkRoom() > 0 &&
          HasBareLineFeed(clientIn.Data()))
        co_return BodyRelay::Malformed;
      // Only the time waiting for the client counts, not the time the origin took.
      const uint32_t dwWait = rate.TimeoutMs(dwClientTimeoutMs);
      if (dwWait == 0) co_return BodyRelay::ClientTooSlow;
      const auto started = std::chrono::steady_clock::now();
      IoResult got = co_await io_.Read(client, clientIn, dwWait);
      rate.Moved(got.cb, std::chrono::steady_clock::now() - started);
      if (got.status == IoStatus::TimedOut)
        co_return rate.Missed() ? BodyRelay::ClientTooSlow : BodyRelay::ClientTimedOut;
      if (got.status == IoStatus::Stopped) co_return BodyRelay::Stopped;
      if (got.status != IoStatus::Ok) co_return BodyRelay::ClientGone;
    } else if (ec) {
      co_return BodyRelay::Malformed;
    }
  }
  parser.SetBodySink(nullptr, 0);
  body_ = std::string();
  if (framing == BodyFraming::Chunked) {
    IoResult put = co_await io_.Write(stream_, kLastChunk, dwOriginTimeoutMs);
    if (put.status != IoStatus::Ok) co_return BodyRelay::OriginFailed;
  }
  co_return BodyRelay::Ok;
}

void OriginLink::Finish(bool bReusable) {
  if (bReusable && stream_.IsOpen() && in_.Empty()) {
    pools_.Of(loop_).Put(szKey_, std::move(stream_));
    szKey_.clear();
    return;
  }
  Close();
}

void OriginLink::Close() {
  stream_.Close();
  szKey_.clear();
  in_.Clear();
}

void OriginLink::ReleaseBuffers() {
  in_.Release();
  body_ = std::string();
}
