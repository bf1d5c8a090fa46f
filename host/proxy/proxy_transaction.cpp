#include "host/proxy/proxy_transaction.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "host/common/host_log.h"
#include "host/common/option_values.h"
#include "host/proxy/client_connection.h"
#include "host/proxy/error_pages.h"
#include "host/proxy/request_framing.h"
#include "host/proxy/response_head.h"
#include "host/proxy/tls_interception.h"
#include "host/proxy/tunnel.h"
#include "platform/last_error.h"

namespace {

// The longest grace period of a transfer that must keep the minimum rate.
constexpr uint32_t kRateGraceMs = 10000;

bool WantsContinue(const RequestHead& head) {
  const HeaderField* pExpect = FindField(head.fields, "Expect");
  return pExpect != nullptr && head.iVersion >= 11 && HasToken(pExpect->szValue, "100-continue");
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

}  // namespace

ProxyTransaction::ProxyTransaction(ClientConnection& connection)
    : connection_(connection),
      options_(connection.Options()),
      session_(connection.Session()),
      io_(connection.Io()),
      body_(connection.Body()),
      szRequestLine_(connection.RequestLine()),
      framing_(connection.Framing()) {
  framing_.Reset();
  session_.SetOutput(this);
}

ProxyTransaction::~ProxyTransaction() {
  session_.SetOutput(nullptr);
  body_.clear();
  szRequestLine_.clear();
}

const std::string& ProxyTransaction::RequestLine() {
  // Built in place when a line needs it: the connection's string keeps its room from one
  // request to the next.
  if (szRequestLine_.empty() && pszMethod_ != nullptr) {
    AppendLogSafe(szRequestLine_, *pszMethod_);
    szRequestLine_ += ' ';
    // Inside an intercepted connection a path is shown with its site.
    if (connection_.Intercepted() && !pszTarget_->empty() && pszTarget_->front() == '/') {
      szRequestLine_ += "https://";
      AppendLogSafe(szRequestLine_, connection_.Site().szAuthority);
    }
    AppendLogSafe(szRequestLine_, std::string_view(*pszTarget_).substr(0, 300));
  }
  return szRequestLine_;
}

RateDeadline ProxyTransaction::TransferDeadline() const {
  return RateDeadline(options_.dwMinRate, std::min(kRateGraceMs, options_.dwClientTimeoutMs));
}

Task<ProxyTransaction::HeadRead> ProxyTransaction::ReadHead(RequestParser& parser,
                                                            Clock::time_point headDue,
                                                            std::string& szError) {
  InputBuffer& in = connection_.ClientIn();
  // The whole head has a deadline of its own: a client sending it byte by byte
  // does not hold the connection for a read time-out per byte.
  auto headLeftMs = [&] {
    return std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(headDue - Clock::now()).count());
  };
  for (;;) {
    boost::beast::error_code ec = FeedParser(parser, in);
    if (!ec && parser.is_header_done()) co_return HeadRead::Ok;
    if (ec && ec != boost::beast::http::error::need_more) {
      szError = "malformed request: " + ec.message();
      co_return HeadRead::Malformed;
    }
    bool bStarted = !in.Empty();
    const int64_t leftMs = headLeftMs();
    if (leftMs == 0) co_return HeadRead::HeadTimedOut;
    const uint32_t dwWait =
        static_cast<uint32_t>(std::min<int64_t>(leftMs, options_.dwClientTimeoutMs));
    IoResult got = co_await io_.Read(connection_.Client(), in, dwWait);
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

Task<bool> ProxyTransaction::Run(Clock::time_point headDue) {
  RequestParser parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kNoBodyLimit);
  std::string szError;
  switch (co_await ReadHead(parser, headDue, szError)) {
    case HeadRead::Ok:
      break;
    case HeadRead::Gone:
      co_return false;
    case HeadRead::TimedOut:
      co_return Counted(
          RequestOutcome::TimedOut,
          co_await Conclude(HostError(408, "The request did not arrive within " +
                                               SecondsText(options_.dwClientTimeoutMs) + ".")));
    case HeadRead::HeadTimedOut:
      co_return Counted(
          RequestOutcome::TimedOut,
          co_await Conclude(HostError(408, "The request header did not arrive within " +
                                               SecondsText(options_.dwHeadTimeoutMs) + ".")));
    case HeadRead::Malformed:
      co_return Counted(RequestOutcome::Status4xx, co_await Conclude(HostError(400, szError)));
  }

  RequestHead head{parser.szMethod, parser.szTarget, parser.iVersion, parser.fields};
  // The request as the client sent it, for the log lines (the filters may change head).
  pszMethod_ = &parser.szMethod;
  pszTarget_ = &parser.szTarget;
  if (FramingVerdict framing = CheckRequestFraming(head); framing.uStatus != 0)
    co_return Counted(OutcomeOfStatus(framing.uStatus),
                      co_await Conclude(HostError(framing.uStatus, framing.szReason)));
  ServerVariables& vars = session_.Vars();
  vars.szRequestMethod = head.szMethod;
  const bool bSecure = connection_.Intercepted();
  if (bSecure) {
    // Inside an intercepted connection the filters see the https URL of the site.
    TargetUri uri;
    if (!ParseInterceptedTarget(head.szTarget, connection_.Site(), uri, szError))
      co_return Counted(RequestOutcome::Status4xx, co_await Conclude(HostError(400, szError)));
    vars.szProxyUri = UrlOf(uri);
  } else {
    vars.szProxyUri = head.szTarget;
  }
  bClientKeepAlive_ = ClientWantsKeepAlive(head);
  iClientVersion_ = head.iVersion;
  session_.BeginRequest(bSecure);

  auto started = Clock::now();
  End end = co_await Process(parser, head);
  bool bKeep = end.kind == End::Kind::Complete      ? bKeepAlive_
               : end.kind == End::Kind::Intercepted ? true
                                                    : co_await Conclude(end);

  // Every request ends with SF_NOTIFY_END_OF_REQUEST, whatever ended it.
  bool bFilterFailed = end.kind == End::Kind::ByFilter && end.filter.status == ChainStatus::Error;
  ChainResult ended;
  if (!session_.EndOfRequestUnwanted()) ended = co_await session_.EndOfRequest();
  if (ended.status != ChainStatus::Continue) {
    bKeep = false;
    if (ended.status == ChainStatus::Error) {
      bFilterFailed = true;
      co_await Conclude(ByFilter(ended));
    }
  }
  // A trickle the filter did not end leaves a response that went out in part.
  const bool bTrickleCut = session_.EndTrickle();
  if (bTrickleCut) bKeep = false;
  // The end of the response body, as its framing decides.
  bool bWhole = bResponseWhole_ ||
                (end.kind == End::Kind::ByFilter && end.filter.status == ChainStatus::Finished);
  bool bClean = !bFilterFailed && !bTrickleCut && sendFailure_ == IoStatus::Ok && !bClientClosed_;
  if (end.kind != End::Kind::Intercepted) {
    ResponseFraming::Ending ending = framing_.End(bWhole, bClean, cbToClient_);
    if (ending.out.Size() != 0 && !co_await SendToClient(ending.out)) bKeep = false;
    if (!ending.bEnds) bKeep = false;
  }

  if (!options_.bQuiet) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    HostLog("client %s: %s -> %u, %llu bytes, %lld ms", connection_.Name().c_str(),
            RequestLine().c_str(), uStatus_, static_cast<unsigned long long>(cbToClient_),
            static_cast<long long>(ms));
  }
  co_return Counted(OutcomeOf(end, ended), bKeep);
}

RequestOutcome ProxyTransaction::OutcomeOf(const End& end, const ChainResult& ended) const {
  if (ended.status == ChainStatus::Error) return RequestOutcome::Error;
  switch (end.kind) {
    case End::Kind::HostError:
      return end.uStatus == 408 || end.uStatus == 504 ? RequestOutcome::TimedOut
                                                      : OutcomeOfStatus(end.uStatus);
    case End::Kind::ByFilter:
      return end.filter.status == ChainStatus::Finished ? RequestOutcome::FilterFinished
                                                        : RequestOutcome::Error;
    case End::Kind::ClientGone:
      return sendFailure_ == IoStatus::TimedOut ? RequestOutcome::TimedOut : RequestOutcome::Error;
    case End::Kind::Stopped:
    case End::Kind::Retry:
      return RequestOutcome::Error;
    case End::Kind::Close:
    case End::Kind::Complete:
    case End::Kind::Intercepted:
      break;
  }
  return bCut_ ? RequestOutcome::Error : OutcomeOfStatus(uStatus_);
}

bool ProxyTransaction::Counted(RequestOutcome outcome, bool bKeep) {
  connection_.Counts().Request(outcome);
  return bKeep;
}

Task<ProxyTransaction::End> ProxyTransaction::Process(RequestParser& parser, RequestHead& head) {
  ChainResult result = co_await session_.PreprocHeaders(head);
  if (result.status != ChainStatus::Continue) co_return ByFilter(result);
  TargetUri uri;
  std::string szError;
  if (connection_.Intercepted()) {
    if (EqualsNoCase(head.szMethod, "CONNECT"))
      co_return HostError(400, "CONNECT inside an intercepted TLS connection is not served");
    // The target as the filters may have changed it.
    if (!ParseInterceptedTarget(head.szTarget, connection_.Site(), uri, szError))
      co_return HostError(400, szError);
    co_return co_await Forward(parser, head, uri);
  }
  if (EqualsNoCase(head.szMethod, "CONNECT")) co_return co_await Tunnel(head);

  if (!ParseAbsoluteHttpUri(head.szTarget, uri, szError)) co_return HostError(400, szError);
  co_return co_await Forward(parser, head, uri);
}

Task<bool> ProxyTransaction::Conclude(const End& end) {
  const char* szClient = connection_.Name().c_str();
  unsigned uStatus = end.uStatus;
  std::string szDetail = LogSafe(end.szDetail);
  // The request a log line is about, where it is known.
  std::string szAbout = RequestLine().empty() ? std::string() : " (" + RequestLine() + ")";
  switch (end.kind) {
    case End::Kind::Complete:
      co_return bKeepAlive_;
    case End::Kind::ClientGone:
      if (bTooSlowReader_) {
        // A reader too slow for the rate was logged as such already.
      } else if (sendFailure_ == IoStatus::TimedOut) {
        HostLog("client %s: the client took no response bytes within %s; closed%s", szClient,
                SecondsText(options_.dwClientTimeoutMs).c_str(), szAbout.c_str());
      } else {
        HostLog("client %s: the client closed the connection before the response was complete%s",
                szClient, szAbout.c_str());
      }
      co_return false;
    case End::Kind::Close:
    case End::Kind::Stopped:
    case End::Kind::Retry:
      co_return false;
    case End::Kind::Intercepted:
      co_return true;
    case End::Kind::ByFilter:
      if (end.filter.status != ChainStatus::Error) co_return false;
      if (bClientClosed_ && end.filter.dwLastError == ERROR_CONNECTION_ABORTED) {
        // The filter failed only because its write found the client gone.
        HostLog("client %s: the client closed the connection; the filter %s ended the request%s",
                szClient, end.filter.szFilter.c_str(), szAbout.c_str());
        co_return false;
      }
      szDetail = "the filter " + end.filter.szFilter +
                 " ended the request with an error: " + SystemMessageText(end.filter.dwLastError) +
                 " (" + std::to_string(end.filter.dwLastError) + ")";
      HostLog("client %s: %s%s", szClient, szDetail.c_str(), szAbout.c_str());
      if (cbToClient_ != 0) co_return false;
      uStatus = 500;
      break;
    case End::Kind::HostError:
      break;
  }
  // The host's own page, when no byte of a response has been handed on yet.
  HostLog("client %s: %u, %s%s", szClient, uStatus, szDetail.c_str(), szAbout.c_str());
  if (cbToClient_ == 0 && !bHeadToFilters_) {
    uStatus_ = uStatus;
    co_await SendToClient(
        BuildErrorPage(uStatus, end.kind == End::Kind::HostError ? end.szDetail : szDetail));
  }
  co_return false;
}

Task<bool> ProxyTransaction::SendToClient(OutBytes data) {
  if (data.Size() == 0) co_return true;
  RateDeadline* pRate = pSendRate_;
  IoResult put;
  if (!io_.WriteAtOnce(connection_.Client(), data, pRate, put)) {
    // What the client did not take at once, as it takes it.
    const size_t cbNow = put.cb;
    put = co_await io_.WriteWaiting(connection_.Client(), data.After(cbNow),
                                    options_.dwClientTimeoutMs, pRate);
    put.cb += cbNow;
  }
  cbToClient_ += put.cb;
  if (put.status != IoStatus::Ok) sendFailure_ = put.status;
  bool bTooSlow = put.status == IoStatus::TimedOut && pRate != nullptr && pRate->Missed();
  if (bTooSlow) {
    bTooSlowReader_ = true;
    HostLog("client %s: the client read the response slower than %u bytes/s; closed (%s)",
            connection_.Name().c_str(), options_.dwMinRate, RequestLine().c_str());
  }
  if (put.status == IoStatus::Failed && (put.iErrno == EPIPE || put.iErrno == ECONNRESET))
    bClientClosed_ = true;
  co_return put.status == IoStatus::Ok;
}

Task<bool> ProxyTransaction::Send(OutBytes data) {
  return framing_.Filtered() ? SendFiltered(data) : SendToClient(data);
}

Task<bool> ProxyTransaction::SendFiltered(OutBytes data) {
  // The filters' output, framed after the head they pass out.
  for (std::string_view part : data.parts) {
    if (!part.empty() && !co_await SendToClient(framing_.FilterOutput(part))) co_return false;
  }
  co_return true;
}

bool ProxyTransaction::WriteFromCall(std::string_view bytes) {
  // A response of the filter's own: its status goes into the log line.
  if (cbToClient_ == 0 && bytes.size() >= 12 && bytes.starts_with("HTTP/1.") && bytes[8] == ' ')
    uStatus_ = static_cast<unsigned>(atoi(std::string(bytes.substr(9, 3)).c_str()));
  if (bytes.empty()) return true;
  IoResult put = io_.WriteFromCall(connection_.Loop(), connection_.Client(),
                                   framing_.FilterOutput(bytes), options_.dwClientTimeoutMs);
  cbToClient_ += put.cb;
  if (put.status == IoStatus::Ok) return true;
  NoteWriteFailure(put);
  SetLastError(ERROR_CONNECTION_ABORTED);
  return false;
}

void ProxyTransaction::NoteWriteFailure(const IoResult& put) {
  sendFailure_ = put.status;
  if (put.status == IoStatus::Failed && (put.iErrno == EPIPE || put.iErrno == ECONNRESET))
    bClientClosed_ = true;
}

bool ProxyTransaction::FrameTrickled(std::string_view piece, std::string& out) {
  // Only while a filter holds the response: nothing else writes to the client then.
  for (std::string_view part : framing_.FilterOutput(piece).parts) out.append(part);
  return true;
}

bool ProxyTransaction::WriteTrickledAtOnce(std::string_view bytes, size_t& cbWritten) {
  IoResult put;
  io_.WriteAtOnce(connection_.Client(), bytes, nullptr, put);
  cbWritten = put.cb;
  cbToClient_ += put.cb;
  if (put.status == IoStatus::Ok) return true;
  NoteWriteFailure(put);
  return false;
}

bool ProxyTransaction::WriteTrickledRest(std::string_view bytes) {
  IoResult put = io_.WriteFromCall(connection_.Loop(), connection_.Client(), bytes,
                                   options_.dwClientTimeoutMs);
  cbToClient_ += put.cb;
  if (put.status == IoStatus::Ok) return true;
  NoteWriteFailure(put);
  return false;
}

Task<ProxyTransaction::End> ProxyTransaction::Tunnel(const RequestHead& head) {
  TargetUri uri;
  std::string szError;
  if (!ParseConnectAuthority(head.szTarget, uri, szError)) co_return HostError(400, szError);
  const std::vector<uint16_t>& ports = options_.connectPorts;
  if (std::find(ports.begin(), ports.end(), uri.wPort) == ports.end())
    co_return HostError(
        403, "CONNECT to port " + std::to_string(uri.wPort) + " is not allowed by this proxy");
  TlsInterception* pTls = connection_.Shared().pTls;
  if (pTls != nullptr && !pTls->Bypassed(uri.szHost)) co_return co_await Intercept(uri);
  OriginLink& origin = connection_.Origin();
  LinkOutcome open = co_await origin.Open(uri, true, options_.dwConnectTimeoutMs);
  if (!open.bOk) co_return HostError(open.uErrorStatus, open.szReason);

  static constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
  uStatus_ = 200;
  if (!co_await SendToClient(kEstablished)) {
    origin.Close();
    co_return As(End::Kind::ClientGone);
  }
  InputBuffer& in = connection_.ClientIn();
  std::string pending(in.Data());
  in.Clear();
  TunnelOutcome outcome = co_await RelayTunnel(io_, connection_.Client(), origin.Connection(),
                                               pending, options_.dwTunnelTimeoutMs);
  cbToClient_ += outcome.cbToClient;
  LoopCounters::Add(connection_.Counts().bytesOut, outcome.cbToClient);
  // The bytes that came with the request were counted as they were read.
  LoopCounters::Add(connection_.Counts().bytesIn,
                    outcome.cbToOrigin - std::min<uint64_t>(outcome.cbToOrigin, pending.size()));
  if (outcome.bTimedOut)
    HostLog("client %s: tunnel to %s closed after %s without traffic", connection_.Name().c_str(),
            uri.szAuthority.c_str(), SecondsText(options_.dwTunnelTimeoutMs).c_str());
  origin.Close();
  co_return As(End::Kind::Close);
}

Task<ProxyTransaction::End> ProxyTransaction::Intercept(const TargetUri& uri) {
  TlsInterception& tls = *connection_.Shared().pTls;
  // The name the handshake settles on: the CONNECT's host, or the client's SNI.
  TargetUri site = uri;
  site.bTls = true;
  SSL* pSsl = tls.Leaves().NewSession(uri.szHost, &site.szTlsName);
  if (pSsl == nullptr)
    co_return HostError(502, "no certificate can be made for " + uri.szAuthority);

  static constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
  uStatus_ = 200;
  if (!co_await SendToClient(kEstablished)) {
    SSL_free(pSsl);
    co_return As(End::Kind::ClientGone);
  }
  // What the client sent after its CONNECT head is the start of its handshake.
  InputBuffer& in = connection_.ClientIn();
  Stream& client = connection_.Client();
  client.StartTls(pSsl, in.Data());
  in.Clear();
  // The handshake is bound as a request head is.
  std::string szWhy;
  IoResult shaken = co_await io_.Handshake(
      client, std::min(options_.dwHeadTimeoutMs, options_.dwClientTimeoutMs), szWhy);
  // The session named site's string for its SNI, which moves away below.
  SSL_set_app_data(client.Tls(), nullptr);
  if (shaken.status != IoStatus::Ok) {
    if (shaken.status == IoStatus::TimedOut)
      szWhy = "no handshake within " +
              SecondsText(std::min(options_.dwHeadTimeoutMs, options_.dwClientTimeoutMs));
    else if (shaken.status == IoStatus::Stopped)
      szWhy = "the proxy stops";
    HostLog("client %s: the TLS handshake for %s failed: %s; closed", connection_.Name().c_str(),
            LogSafe(site.szTlsName).c_str(), LogSafe(szWhy).c_str());
    co_return As(End::Kind::Close);
  }
  site.szAuthority =
      site.wPort == 443 ? site.szTlsName : site.szTlsName + ":" + std::to_string(site.wPort);
  if (site.szTlsName.find(':') != std::string::npos)
    site.szAuthority =
        "[" + site.szTlsName + "]" + (site.wPort == 443 ? "" : ":" + std::to_string(site.wPort));
  connection_.Intercept(std::move(site));
  co_return As(End::Kind::Intercepted);
}

Task<ProxyTransaction::End> ProxyTransaction::Forward(RequestParser& parser,
                                                      const RequestHead& head,
                                                      const TargetUri& uri) {
  BodyFraming framing = BodyFraming::None;
  if (parser.chunked()) {
    framing = BodyFraming::Chunked;
  } else if (parser.content_length().value_or(0) > 0) {
    framing = BodyFraming::Length;
  }
  bool bHeadRequest = EqualsNoCase(head.szMethod, "HEAD");
  std::string szOriginHead = BuildOriginRequestHead(head, uri, framing);
  OriginLink& origin = connection_.Origin();

  for (int attempt = 0;; ++attempt) {
    // A kept connection first (no coroutine for it), else a new one.
    if (attempt > 0 || !origin.TakeKept(uri)) {
      LinkOutcome open = co_await origin.Open(uri, attempt > 0, options_.dwConnectTimeoutMs);
      if (!open.bOk) co_return HostError(open.uErrorStatus, open.szReason);
    }
    // A kept origin connection may have been closed since its last answer: a
    // request without a body is sent once more on a new one.
    bool bMayRetry = origin.Reused() && attempt == 0 && framing == BodyFraming::None;

    IoResult sent;
    if (!io_.WriteAtOnce(origin.Connection(), szOriginHead, nullptr, sent)) {
      const size_t cbNow = sent.cb;
      sent = co_await io_.WriteWaiting(origin.Connection(), OutBytes(szOriginHead).After(cbNow),
                                       options_.dwOriginTimeoutMs);
      sent.cb += cbNow;
    }
    if (sent.status != IoStatus::Ok) {
      origin.Close();
      if (sent.status == IoStatus::Stopped) co_return As(End::Kind::Stopped);
      if (bMayRetry) continue;
      co_return HostError(502, "the request cannot be sent to the origin server " +
                                   uri.szAuthority + ": " +
                                   (sent.iErrno != 0 ? strerror(sent.iErrno) : "time-out"));
    }

    if (framing != BodyFraming::None) {
      if (WantsContinue(head)) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        IoResult put =
            co_await io_.Write(connection_.Client(), kContinue, options_.dwClientTimeoutMs);
        if (put.status != IoStatus::Ok) {
          origin.Close();
          co_return As(End::Kind::ClientGone);
        }
      }
      RateDeadline rate = TransferDeadline();
      BodyRelay relayed = co_await origin.RelayRequestBody(
          parser, framing, connection_.Client(), connection_.ClientIn(), rate,
          options_.dwClientTimeoutMs, options_.dwOriginTimeoutMs);
      if (relayed != BodyRelay::Ok) origin.Close();
      switch (relayed) {
        case BodyRelay::Ok:
          break;
        case BodyRelay::ClientGone:
          co_return As(End::Kind::ClientGone);
        case BodyRelay::Stopped:
          co_return As(End::Kind::Stopped);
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

    End end = co_await Relay(uri, bHeadRequest, bMayRetry);
    if (end.kind != End::Kind::Retry) co_return end;
  }
}

Task<IoResult> ProxyTransaction::StartFill() {
  ClientWatch& watch = connection_.Watch();
  watch.Start();
  watch.SetWaiting(true);
  return connection_.Origin().Fill(options_.dwOriginTimeoutMs);
}

void ProxyTransaction::EndFill(IoResult& got, uint64_t& cbReceived) {
  ClientWatch& watch = connection_.Watch();
  watch.SetWaiting(false);
  cbReceived += got.cb;
  if (watch.Gone() && got.status == IoStatus::Stopped) got.status = IoStatus::PeerGone;
}

Task<bool> ProxyTransaction::Deliver(OutBytes data, End& stop) {
  if (!session_.Wants(SF_NOTIFY_SEND_RAW_DATA)) {
    if (co_await Send(data)) co_return true;
    stop = As(End::Kind::ClientGone);
    co_return false;
  }
  FilterSession::Delivered delivered = co_await session_.Deliver(data);
  if (delivered.result.status != ChainStatus::Continue) {
    stop = ByFilter(delivered.result);
    co_return false;
  }
  if (!delivered.bSent) {
    stop = As(End::Kind::ClientGone);
    co_return false;
  }
  co_return true;
}

Task<ProxyTransaction::End> ProxyTransaction::Relay(const TargetUri& uri, bool bHeadRequest,
                                                    bool bMayRetry) {
  OriginLink& origin = connection_.Origin();
  InputBuffer& in = origin.In();
  // From the head on, the client must keep reading at the minimum rate.
  RateDeadline sendRate = TransferDeadline();
  struct WatchEnd {
    ProxyTransaction& transaction;
    ~WatchEnd() {
      transaction.connection_.Watch().End();
      transaction.pSendRate_ = nullptr;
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
    origin.Close();
    return HostError(uStatus, std::move(szDetail));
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
    IoResult got{IoStatus::PeerGone, 0, 0};
    if (!connection_.Watch().Gone()) {
      got = co_await StartFill();
      EndFill(got, cbReceived);
    }
    switch (got.status) {
      case IoStatus::Ok:
        continue;
      case IoStatus::Eof:
        if (cbReceived == 0 && bMayRetry) {
          origin.Close();
          co_return As(End::Kind::Retry);
        }
        co_return fail(502, "the origin server " + uri.szAuthority +
                                " closed the connection without a complete response");
      case IoStatus::TimedOut:
        co_return fail(504, "the origin server " + uri.szAuthority + " did not answer within " +
                                SecondsText(options_.dwOriginTimeoutMs));
      case IoStatus::Failed:
        if (got.iErrno == ECONNRESET && cbReceived == 0 && bMayRetry) {
          origin.Close();
          co_return As(End::Kind::Retry);
        }
        co_return fail(502,
                       "the origin server " + uri.szAuthority +
                           (got.iErrno == ENOBUFS ? std::string(" sent too large a response head")
                                                  : ": " + std::string(strerror(got.iErrno))));
      default:  // the client went away, or the host stops
        origin.Close();
        co_return As(got.status == IoStatus::PeerGone ? End::Kind::ClientGone : End::Kind::Stopped);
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
  bool bMayStay = framing_.ForResponse(bNoLength, iClientVersion_ >= 11,
                                       session_.Wants(SF_NOTIFY_SEND_RAW_DATA));
  bKeepAlive_ = bClientKeepAlive_ && !connection_.Shared().pbStopping->load() && bMayStay;

  bool bInDoubt = FramingInDoubt(parser->iVersion, parser->fields);
  ResponseHeadInput input;
  input.uStatus = parser->uStatus;
  input.reason = parser->szReason;
  input.fields = std::move(parser->fields);  // the parser needs them no more
  input.bDechunked = bChunked && !framing_.HostChunked();
  input.bChunkedOut = framing_.HostChunked();
  input.bKeepAlive = bKeepAlive_;
  input.extraFields = session_.ResponseFields();
  std::string szHead = BuildClientResponseHead(std::move(input));
  uStatus_ = parser->uStatus;
  framing_.Expect(szHead.size() + (bNoBody ? 0 : cbLength.value_or(0)));
  bHeadToFilters_ = true;
  session_.CloseResponseFields();
  pSendRate_ = &sendRate;

  auto stop = [&](End end) {
    origin.Close();
    return end;
  };
  // From the body on, each feed takes all the bytes at hand (up to the sink's room),
  // not one chunk at a time: a chunked response that arrived whole goes on in one
  // write, with its last chunk. A body without chunked coding goes on from the origin's
  // input buffer as it is, without a copy: each piece before the next read into it.
  parser->eager(true);
  std::string_view piece;
  auto feed = [&] {
    body_.clear();
    piece = {};
    if (bChunked) {
      parser->SetBodySink(&body_, kBodyPiece);
    } else {
      parser->SetBodyView(&piece, kBodyPiece);
    }
    boost::beast::error_code ec = FeedParser(*parser, in);
    if (bChunked) piece = body_;
    return ec;
  };
  // The head goes on together with the body bytes that came with it, as one chunk
  // (one write: the head, the body, and for a body the host chunks what ends them).
  body_.clear();
  if (!parser->is_done()) feed();  // an error shows again in the loop below
  End stopped;
  if (!co_await Deliver(framing_.WithHead(szHead, piece, parser->is_done()), stopped))
    co_return stop(stopped);

  // The body.
  while (!parser->is_done()) {
    boost::beast::error_code ec = feed();
    if (!piece.empty()) {
      bool bSent = framing_.HostChunked()
                       ? co_await SendToClient(framing_.Chunk(piece, parser->is_done()))
                       : co_await Deliver(piece, stopped);
      if (!bSent && framing_.HostChunked()) stopped = As(End::Kind::ClientGone);
      if (!bSent) co_return stop(stopped);
    }
    if (ec == boost::beast::http::error::need_more) {
      IoResult got{IoStatus::PeerGone, 0, 0};
      if (!connection_.Watch().Gone()) {
        got = co_await StartFill();
        EndFill(got, cbReceived);
      }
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
      origin.Close();
      if (szWhy.empty())
        co_return As(got.status == IoStatus::PeerGone ? End::Kind::ClientGone : End::Kind::Stopped);
      bCut_ = true;
      HostLog("client %s: the origin server %s %s in the middle of the response body (%s)",
              connection_.Name().c_str(), uri.szAuthority.c_str(), szWhy.c_str(),
              RequestLine().c_str());
      co_return As(End::Kind::Close);
    }
    if (ec) {
      bCut_ = true;
      HostLog("client %s: the origin server %s sent a malformed response body: %s (%s)",
              connection_.Name().c_str(), uri.szAuthority.c_str(), ec.message().c_str(),
              RequestLine().c_str());
      origin.Close();
      co_return As(End::Kind::Close);
    }
  }
  parser->SetBodySink(nullptr, 0);
  if (!co_await SendToClient(framing_.BodyEnded())) {
    origin.Close();
    co_return As(End::Kind::ClientGone);
  }
  // The origin connection serves a later request only when the response ended by
  // its framing beyond doubt and the origin keeps it open.
  origin.Finish(parser->keep_alive() && !parser->need_eof() && !bInDoubt);
  bResponseWhole_ = true;
  co_return As(bKeepAlive_ ? End::Kind::Complete : End::Kind::Close);
}
