#include "host/proxy/client_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "host/proxy/error_pages.h"
#include "host/proxy/host_log.h"
#include "host/proxy/socket_io.h"
#include "platform/last_error.h"

namespace {

constexpr size_t kClientBuffer = 64 * 1024;
constexpr size_t kOriginBuffer = 64 * 1024;
constexpr uint32_t kLingerMs = 500;

}  // namespace

ClientConnection::ClientConnection(const ProxyShared& shared, const ClientEndpoints& endpoints)
    : shared_(shared),
      options_(*shared.pOptions),
      clientFd_(endpoints.fd),
      szClient_(endpoints.szRemoteAddr + ":" + std::to_string(endpoints.wRemotePort)),
      chain_(*shared.pFilters, *this),
      clientIn_(kClientBuffer),
      originIn_(kOriginBuffer),
      origin_(io_) {
  vars_.szRemoteAddr = endpoints.szRemoteAddr;
  vars_.szServerName = endpoints.szLocalAddr;
  rawBuffer_.resize(kOriginBuffer);
}

ClientConnection::~ClientConnection() {
  CloseOrigin();
  if (clientFd_ >= 0) {
    // Send our end first and take what the client still sends, so that closing
    // with unread bytes does not reset the connection before it read our answer.
    shutdown(clientFd_, SHUT_WR);
    char scratch[4096];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMs);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      IoResult r = ReadSome(clientFd_, scratch, sizeof scratch, static_cast<uint32_t>(left.count()),
                            -1, shared_.abortFd);
      if (r.status != IoStatus::Ok) break;
    }
    close(clientFd_);
  }
}

void ClientConnection::Run() {
  try {
    bool bFirst = true;
    for (;;) {
      if (clientIn_.Empty()) {
        IoResult wait =
            WaitReadable(clientFd_, bFirst ? options_.dwClientTimeoutMs : options_.dwIdleTimeoutMs,
                         -1, shared_.stopIdleFd);
        if (wait.status != IoStatus::Ok) break;
      }
      if (HandleRequest() == Next::Close) break;
      if (shared_.pbStopping->load()) break;
      bFirst = false;
    }
  } catch (const std::exception& e) {
    HostLog("client %s: connection ended by an internal error: %s", szClient_.c_str(), e.what());
  }
  chain_.EndOfNetSession();
}

ClientConnection::HeadRead ClientConnection::ReadRequestHead(RequestParser& parser,
                                                             std::string& szError) {
  for (;;) {
    boost::beast::error_code ec = FeedParser(parser, clientIn_);
    if (!ec && parser.is_header_done()) return HeadRead::Ok;
    if (ec && ec != boost::beast::http::error::need_more) {
      szError = "malformed request: " + ec.message();
      return HeadRead::Malformed;
    }
    bool bStarted = !clientIn_.Empty();
    IoResult got = clientIn_.Fill(clientFd_, options_.dwClientTimeoutMs, -1, shared_.abortFd);
    switch (got.status) {
      case IoStatus::Ok:
        continue;
      case IoStatus::TimedOut:
        return bStarted ? HeadRead::TimedOut : HeadRead::Gone;
      case IoStatus::Failed:
        if (got.iErrno == ENOBUFS) {
          szError = "malformed request: the request header is too large";
          return HeadRead::Malformed;
        }
        return HeadRead::Gone;
      default:
        if (bStarted && got.status == IoStatus::Eof) {
          szError = "malformed request: the connection ended inside the request header";
          return HeadRead::Malformed;
        }
        return HeadRead::Gone;
    }
  }
}

ClientConnection::Next ClientConnection::HandleRequest() {
  req_ = RequestState{};
  RequestParser parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kNoBodyLimit);
  std::string szError;
  switch (ReadRequestHead(parser, szError)) {
    case HeadRead::Ok:
      break;
    case HeadRead::Gone:
      return Next::Close;
    case HeadRead::TimedOut:
      return ErrorPage(408, "The request did not arrive within " +
                                SecondsText(options_.dwClientTimeoutMs) + ".");
    case HeadRead::Malformed:
      return ErrorPage(400, szError);
  }

  RequestHead head{parser.szMethod, parser.szTarget, parser.iVersion, parser.fields};
  vars_.szRequestMethod = head.szMethod;
  vars_.szProxyUri = head.szTarget;
  req_.bClientKeepAlive = ClientWantsKeepAlive(head);
  chain_.BeginRequest();

  auto started = std::chrono::steady_clock::now();
  Next next = ProcessRequest(parser, head);

  // Every request ends with SF_NOTIFY_END_OF_REQUEST, whatever ended it.
  ChainResult end = chain_.EndOfRequest();
  if (end.status != ChainStatus::Continue) {
    next = Next::Close;
    if (end.status == ChainStatus::Error) EndedByFilter(end);
  }
  // Keep the connection only when the client got exactly the response it expects.
  if (req_.cbToClient != req_.cbExpected) next = Next::Close;

  if (!options_.bQuiet) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - started)
                  .count();
    HostLog("client %s: %s %s -> %u, %llu bytes, %lld ms", szClient_.c_str(), head.szMethod.c_str(),
            head.szTarget.substr(0, 300).c_str(), req_.uStatus,
            static_cast<unsigned long long>(req_.cbToClient), static_cast<long long>(ms));
  }
  return next;
}

ClientConnection::Next ClientConnection::ProcessRequest(RequestParser& parser, RequestHead& head) {
  if (chain_.Wants(SF_NOTIFY_PREPROC_HEADERS)) {
    pPreprocHead_ = &head;
    ChainResult result = chain_.PreprocHeaders();
    pPreprocHead_ = nullptr;
    if (result.status != ChainStatus::Continue) return EndedByFilter(result);
  }
  if (EqualsNoCase(head.szMethod, "CONNECT")) return Tunnel(head);

  TargetUri uri;
  std::string szError;
  if (!ParseAbsoluteHttpUri(head.szTarget, uri, szError)) return ErrorPage(400, szError);
  return Forward(parser, head, uri);
}

ClientConnection::Next ClientConnection::EndedByFilter(const ChainResult& result) {
  if (result.status == ChainStatus::Error) {
    std::string szReason = "the filter " + result.szFilter + " ended the request with an error: " +
                           SystemMessageText(result.dwLastError) + " (" +
                           std::to_string(result.dwLastError) + ")";
    HostLog("client %s: %s", szClient_.c_str(), szReason.c_str());
    if (req_.cbToClient == 0) ErrorPage(500, szReason);
  }
  req_.filterEnd = result;
  return Next::Close;
}

ClientConnection::Next ClientConnection::ErrorPage(unsigned uStatus, const std::string& szDetail) {
  HostLog("client %s: %u, %s", szClient_.c_str(), uStatus, szDetail.c_str());
  if (req_.cbToClient == 0 && !req_.bHeadToFilters) {
    req_.uStatus = uStatus;
    std::string page = BuildErrorPage(uStatus, szDetail);
    SendToClient(page.data(), page.size());
  }
  return Next::Close;
}

bool ClientConnection::SendToClient(const char* p, size_t cb) {
  if (cb == 0) return true;
  IoResult put = WriteAll(clientFd_, p, cb, options_.dwClientTimeoutMs);
  req_.cbToClient += put.cb;
  return put.status == IoStatus::Ok;
}

bool ClientConnection::WriteToClient(const char* p, size_t cb) {
  // A response of the filter's own: its status goes into the log line.
  if (req_.cbToClient == 0 && cb >= 12 && memcmp(p, "HTTP/1.", 7) == 0 && p[8] == ' ')
    req_.uStatus = static_cast<unsigned>(atoi(std::string(p + 9, 3).c_str()));
  if (SendToClient(p, cb)) return true;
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

void ClientConnection::CloseOrigin() {
  boost::system::error_code ec;
  if (origin_.is_open()) origin_.close(ec);
  szOriginKey_.clear();
  originIn_.Clear();
}
