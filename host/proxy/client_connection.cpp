#include "host/proxy/client_connection.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "host/common/host_log.h"
#include "host/common/option_values.h"
#include "host/net/socket_io.h"
#include "host/proxy/error_pages.h"
#include "host/proxy/request_framing.h"
#include "platform/last_error.h"

namespace {

using tcp = boost::asio::ip::tcp;

constexpr size_t kClientBuffer = 64 * 1024;
constexpr uint32_t kLingerMs = 500;
// How long a connection between requests keeps its input buffer and a read under
// way; after that it waits with no buffer at all.
constexpr uint32_t kBufferedIdleMs = 1000;

}  // namespace

ClientConnection::ClientConnection(const ProxyShared& shared, EventLoop& loop,
                                   const ClientEndpoints& endpoints)
    : shared_(shared),
      options_(*shared.pOptions),
      loop_(loop),
      client_(loop.Io()),
      szClient_(endpoints.szRemoteAddr + ":" + std::to_string(endpoints.wRemotePort)),
      accepted_(endpoints.accepted),
      chain_(*shared.pFilters, *this),
      io_(loop.Io()),
      clientIn_(kClientBuffer),
      origin_(loop, *shared.pOrigins, io_) {
  boost::system::error_code ec;
  client_.assign(endpoints.bIpv6 ? tcp::v6() : tcp::v4(), endpoints.fd, ec);
  io_.Watch(&client_, &origin_.Socket());
  vars_.szRemoteAddr = endpoints.szRemoteAddr;
  vars_.szServerName = endpoints.szLocalAddr;
  loop_.Add(this);
}

ClientConnection::~ClientConnection() {
  loop_.Silent().Leave(silent_);
  loop_.Remove(this);
}

void ClientConnection::OnStop(bool bAbort) {
  if (bAbort) {
    io_.Abort();
  } else if (bIdle_) {
    io_.Interrupt();
  }
}

Task<void> ClientConnection::Run() {
  try {
    bool bFirst = true;
    for (;;) {
      if (clientIn_.Empty()) {
        if (shared_.pbStopping->load()) break;
        // Waiting for a request, the connection is one of the loop's silent ones.
        // (Inline, not a coroutine of its own: one more frame per request.)
        const uint32_t dwWait = bFirst ? FirstByteWaitMs() : options_.dwIdleTimeoutMs;
        if (dwWait == 0) break;
        bIdle_ = true;
        loop_.Silent().Enter(silent_, client_.native_handle());
        const uint32_t dwBuffered = std::min(dwWait, kBufferedIdleMs);
        IoResult got = co_await io_.Read(client_, clientIn_, dwBuffered);
        if (got.status == IoStatus::TimedOut && dwWait > dwBuffered) {
          ReleaseBuffers();
          got = co_await io_.WaitReadable(client_, dwWait - dwBuffered);
        }
        bIdle_ = false;
        if (!loop_.Silent().Leave(silent_) || got.status != IoStatus::Ok) break;
      }
      // The first request's head is due within the head time-out from the accept (a
      // client cannot hold the connection longer by saying nothing), a later one's
      // from its first byte.
      Clock::time_point headDue =
          (bFirst ? accepted_ : Clock::now()) + std::chrono::milliseconds(options_.dwHeadTimeoutMs);
      if (!co_await HandleRequest(headDue)) break;
      if (shared_.pbStopping->load()) break;
      bFirst = false;
    }
  } catch (const std::exception& e) {
    HostLog("client %s: connection ended by an internal error: %s", szClient_.c_str(), e.what());
  }
  if (chain_.Registered(SF_NOTIFY_END_OF_NET_SESSION))
    co_await Call([&] { chain_.EndOfNetSession(); });
  origin_.Close();
  if (silent_.Closed()) {
    // Nothing is on its way to the client: no need to linger.
    HostLog("client %s: closed while it waited for a request, to make room for a new connection",
            szClient_.c_str());
    boost::system::error_code ignored;
    client_.close(ignored);
  } else {
    co_await CloseGracefully();
  }
}

uint32_t ClientConnection::FirstByteWaitMs() const {
  const uint32_t dwDue = std::min(
      {options_.dwClientTimeoutMs, options_.dwFirstByteTimeoutMs, options_.dwHeadTimeoutMs});
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - accepted_).count();
  return waited >= dwDue ? 0 : dwDue - static_cast<uint32_t>(waited);
}

void ClientConnection::ReleaseBuffers() {
  clientIn_.Release();
  origin_.ReleaseBuffers();
  rawBuffer_.reset();
  cbRawBuffer_ = 0;
  framing_.Release();
  body_ = std::string();
}

Task<void> ClientConnection::CloseGracefully() {
  if (!client_.is_open()) co_return;
  // Send our end first and take what the client still sends, so that closing with
  // unread bytes does not reset the connection before it read our answer.
  boost::system::error_code ec;
  client_.shutdown(tcp::socket::shutdown_send, ec);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    clientIn_.Clear();
    IoResult r = co_await io_.Read(client_, clientIn_, static_cast<uint32_t>(left.count()));
    if (r.status != IoStatus::Ok) break;
  }
  clientIn_.Clear();
  clientIn_.Release();
  client_.close(ec);
}

Task<ClientConnection::HeadRead> ClientConnection::ReadRequestHead(RequestParser& parser,
                                                                   Clock::time_point headDue,
                                                                   std::string& szError) {
  // The whole head has a deadline of its own: a client sending it byte by byte
  // does not hold the connection for a read time-out per byte.
  auto headLeftMs = [&] {
    return std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(headDue - Clock::now()).count());
  };
  for (;;) {
    boost::beast::error_code ec = FeedParser(parser, clientIn_);
    if (!ec && parser.is_header_done()) co_return HeadRead::Ok;
    if (ec && ec != boost::beast::http::error::need_more) {
      szError = "malformed request: " + ec.message();
      co_return HeadRead::Malformed;
    }
    bool bStarted = !clientIn_.Empty();
    const int64_t leftMs = headLeftMs();
    if (leftMs == 0) co_return HeadRead::HeadTimedOut;
    const uint32_t dwWait =
        static_cast<uint32_t>(std::min<int64_t>(leftMs, options_.dwClientTimeoutMs));
    IoResult got = co_await io_.Read(client_, clientIn_, dwWait);
    switch (got.status) {
      case IoStatus::Ok:
        continue;
      case IoStatus::TimedOut:
        if (headLeftMs() == 0) co_return HeadRead::HeadTimedOut;
        co_return bStarted ? HeadRead::TimedOut : HeadRead::Gone;
      case IoStatus::Failed:
        if (got.iErrno == ENOBUFS) {
          szError = "malformed request: the request header is too large";
          co_return HeadRead::Malformed;
        }
        co_return HeadRead::Gone;
      default:
        if (bStarted && got.status == IoStatus::Eof) {
          szError = "malformed request: the connection ended inside the request header";
          co_return HeadRead::Malformed;
        }
        co_return HeadRead::Gone;
    }
  }
}

Task<bool> ClientConnection::HandleRequest(Clock::time_point headDue) {
  req_ = RequestState{};
  framing_.Reset();
  if (shared_.pRequests != nullptr) shared_.pRequests->fetch_add(1, std::memory_order_relaxed);
  RequestParser parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kNoBodyLimit);
  std::string szError;
  switch (co_await ReadRequestHead(parser, headDue, szError)) {
    case HeadRead::Ok:
      break;
    case HeadRead::Gone:
      co_return false;
    case HeadRead::TimedOut:
      co_return co_await Conclude(HostError(
          408,
          "The request did not arrive within " + SecondsText(options_.dwClientTimeoutMs) + "."));
    case HeadRead::HeadTimedOut:
      co_return co_await Conclude(HostError(408, "The request header did not arrive within " +
                                                     SecondsText(options_.dwHeadTimeoutMs) + "."));
    case HeadRead::Malformed:
      co_return co_await Conclude(HostError(400, szError));
  }

  RequestHead head{parser.szMethod, parser.szTarget, parser.iVersion, parser.fields};
  // Built in place: the member keeps its room from one request to the next.
  szRequestLine_.clear();
  AppendLogSafe(szRequestLine_, head.szMethod);
  szRequestLine_ += ' ';
  AppendLogSafe(szRequestLine_, std::string_view(head.szTarget).substr(0, 300));
  if (FramingVerdict framing = CheckRequestFraming(head); framing.uStatus != 0)
    co_return co_await Conclude(HostError(framing.uStatus, framing.szReason));
  vars_.szRequestMethod = head.szMethod;
  vars_.szProxyUri = head.szTarget;
  req_.bClientKeepAlive = ClientWantsKeepAlive(head);
  req_.iClientVersion = head.iVersion;
  chain_.BeginRequest();

  auto started = std::chrono::steady_clock::now();
  RequestEnd end = co_await ProcessRequest(parser, head);
  bool bKeep = co_await Conclude(end);

  // Every request ends with SF_NOTIFY_END_OF_REQUEST, whatever ended it.
  bool bFilterFailed =
      end.kind == RequestEnd::Kind::ByFilter && end.filter.status == ChainStatus::Error;
  if (chain_.Wants(SF_NOTIFY_END_OF_REQUEST)) {
    ChainResult result;
    co_await Call([&] { result = chain_.EndOfRequest(); });
    if (result.status != ChainStatus::Continue) {
      bKeep = false;
      if (result.status == ChainStatus::Error) {
        bFilterFailed = true;
        co_await Conclude(ByFilter(result));
      }
    }
  }
  if (framing_.Armed()) {
    // The filters' output has ended. Chunked, it gets its last chunk only when the
    // response ended as it should: after a cut or a failure the client must see
    // the response cut short. Output that is not chunked ends by closing.
    if (std::string_view held = framing_.Flush(); !held.empty()) co_await SendToClient(held);
    bool bWhole = req_.bResponseWhole || (end.kind == RequestEnd::Kind::ByFilter &&
                                          end.filter.status == ChainStatus::Finished);
    bool bEnds = framing_.Chunked() && bWhole && !bFilterFailed &&
                 req_.sendFailure == IoStatus::Ok && !req_.bClientClosed;
    if (!bEnds || !co_await SendToClient(kLastChunk)) bKeep = false;
  } else if (!req_.bChunkedOut && req_.cbToClient != req_.cbExpected) {
    // Keep the connection only when the client got exactly the response it expects.
    bKeep = false;
  }
  body_.clear();

  if (!options_.bQuiet) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - started)
                  .count();
    HostLog("client %s: %s -> %u, %llu bytes, %lld ms", szClient_.c_str(), szRequestLine_.c_str(),
            req_.uStatus, static_cast<unsigned long long>(req_.cbToClient),
            static_cast<long long>(ms));
  }
  szRequestLine_.clear();
  co_return bKeep;
}

Task<RequestEnd> ClientConnection::ProcessRequest(RequestParser& parser, RequestHead& head) {
  if (chain_.Wants(SF_NOTIFY_PREPROC_HEADERS)) {
    pPreprocHead_ = &head;
    ChainResult result;
    co_await Call([&] { result = chain_.PreprocHeaders(); });
    pPreprocHead_ = nullptr;
    if (result.status != ChainStatus::Continue) co_return ByFilter(result);
  }
  if (EqualsNoCase(head.szMethod, "CONNECT")) co_return co_await Tunnel(head);

  TargetUri uri;
  std::string szError;
  if (!ParseAbsoluteHttpUri(head.szTarget, uri, szError)) co_return HostError(400, szError);
  co_return co_await Forward(parser, head, uri);
}

Task<bool> ClientConnection::Conclude(const RequestEnd& end) {
  if (end.kind == RequestEnd::Kind::Complete) co_return req_.bKeepAlive;
  unsigned uStatus = end.uStatus;
  std::string szDetail = LogSafe(end.szDetail);
  // The request a log line is about, where it is known.
  std::string szAbout = szRequestLine_.empty() ? std::string() : " (" + szRequestLine_ + ")";
  switch (end.kind) {
    case RequestEnd::Kind::Complete:
      co_return req_.bKeepAlive;
    case RequestEnd::Kind::ClientGone:
      if (req_.bTooSlowReader) {
        // A reader too slow for the rate was logged as such already.
      } else if (req_.sendFailure == IoStatus::TimedOut) {
        HostLog("client %s: the client took no response bytes within %s; closed%s",
                szClient_.c_str(), SecondsText(options_.dwClientTimeoutMs).c_str(),
                szAbout.c_str());
      } else {
        HostLog("client %s: the client closed the connection before the response was complete%s",
                szClient_.c_str(), szAbout.c_str());
      }
      co_return false;
    case RequestEnd::Kind::Close:
    case RequestEnd::Kind::Stopped:
      co_return false;
    case RequestEnd::Kind::ByFilter:
      req_.filterEnd = end.filter;
      if (end.filter.status != ChainStatus::Error) co_return false;
      if (req_.bClientClosed && end.filter.dwLastError == ERROR_CONNECTION_ABORTED) {
        // The filter failed only because its write found the client gone.
        HostLog("client %s: the client closed the connection; the filter %s ended the request%s",
                szClient_.c_str(), end.filter.szFilter.c_str(), szAbout.c_str());
        co_return false;
      }
      szDetail = "the filter " + end.filter.szFilter +
                 " ended the request with an error: " + SystemMessageText(end.filter.dwLastError) +
                 " (" + std::to_string(end.filter.dwLastError) + ")";
      HostLog("client %s: %s%s", szClient_.c_str(), szDetail.c_str(), szAbout.c_str());
      if (req_.cbToClient != 0) co_return false;
      uStatus = 500;
      break;
    case RequestEnd::Kind::HostError:
      break;
  }
  // The host's own page, when no byte of a response has been handed on yet.
  HostLog("client %s: %u, %s%s", szClient_.c_str(), uStatus, szDetail.c_str(), szAbout.c_str());
  if (req_.cbToClient == 0 && !req_.bHeadToFilters) {
    req_.uStatus = uStatus;
    co_await SendToClient(
        BuildErrorPage(uStatus, end.kind == RequestEnd::Kind::HostError ? end.szDetail : szDetail));
  }
  co_return false;
}

Task<bool> ClientConnection::SendToClient(OutBytes data) {
  if (data.Size() == 0) co_return true;
  RateDeadline* pRate = req_.pSendRate;
  IoResult put = co_await io_.Write(client_, data, options_.dwClientTimeoutMs, pRate);
  req_.cbToClient += put.cb;
  if (put.status != IoStatus::Ok) req_.sendFailure = put.status;
  bool bTooSlow = put.status == IoStatus::TimedOut && pRate != nullptr && pRate->Missed();
  if (bTooSlow) req_.bTooSlowReader = true;
  if (bTooSlow)
    HostLog("client %s: the client read the response slower than %u bytes/s; closed (%s)",
            szClient_.c_str(), options_.dwMinRate, szRequestLine_.c_str());
  if (put.status == IoStatus::Failed && (put.iErrno == EPIPE || put.iErrno == ECONNRESET))
    req_.bClientClosed = true;
  co_return put.status == IoStatus::Ok;
}

bool ClientConnection::WriteToClient(const char* p, size_t cb) {
  // A response of the filter's own: its status goes into the log line.
  if (req_.cbToClient == 0 && cb >= 12 && memcmp(p, "HTTP/1.", 7) == 0 && p[8] == ' ')
    req_.uStatus = static_cast<unsigned>(atoi(std::string(p + 9, 3).c_str()));
  if (cb == 0) return true;
  // Inside the filter's call, off the loop: a plain write that waits as it must.
  IoResult put = WriteAll(client_.native_handle(), framing_.Frame(std::string_view(p, cb)),
                          options_.dwClientTimeoutMs);
  req_.cbToClient += put.cb;
  if (put.status == IoStatus::Ok) return true;
  req_.sendFailure = put.status;
  if (put.status == IoStatus::Failed && (put.iErrno == EPIPE || put.iErrno == ECONNRESET))
    req_.bClientClosed = true;
  SetLastError(ERROR_CONNECTION_ABORTED);
  return false;
}

bool ClientConnection::AddResponseHeaders(std::string_view lines) {
  if (req_.bHeadToFilters) return false;
  req_.szExtraFields += lines;
  if (!req_.szExtraFields.empty() && req_.szExtraFields.back() != '\n')
    req_.szExtraFields += "\r\n";
  return true;
}
