#include "host/icap/icap_connection.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "host/common/chunk_framing.h"
#include "host/common/hop_by_hop.h"
#include "host/common/host_log.h"
#include "host/icap/client_identity.h"
#include "host/icap/head_lines.h"
#include "host/icap/icap_response.h"
#include "platform/last_error.h"

namespace {

constexpr size_t kStreamBuffer = 256 * 1024;
// The largest ICAP head, and the most bytes of encapsulated HTTP heads.
constexpr size_t kMaxIcapHead = 64 * 1024;
constexpr size_t kMaxEncapsulatedHeads = 128 * 1024;
constexpr uint32_t kLingerMs = 500;

// Whether the bytes of a head that has not ended yet may begin a request line: a
// method (a token) and a blank. Anything else is refused at once instead of
// waiting for a line end that may never come.
bool StartsLikeARequestLine(std::string_view data) {
  std::string_view method = data.substr(0, data.find(' '));
  return method.size() == data.size() ? method.empty() || IsTokenText(method) : IsTokenText(method);
}

}  // namespace

IcapConnection::IcapConnection(const IcapShared& shared, const IcapPeer& peer)
    : shared_(shared),
      options_(*shared.pOptions),
      szClient_(peer.szRemoteAddr + ":" + std::to_string(peer.wRemotePort)),
      szPeerAddr_(peer.szRemoteAddr),
      szLocalAddr_(peer.szLocalAddr),
      accepted_(peer.accepted),
      stream_(peer.fd, kStreamBuffer),
      body_(stream_, shared.pOptions->dwClientTimeoutMs, shared.abortFd, kMaxPreview),
      chain_(*shared.pFilters, *this),
      rawBuffer_(kFilterPiece) {}

IcapConnection::~IcapConnection() { shared_.pSilent->Unlist(silent_); }

void IcapConnection::ListAsSilent() {
  silent_.fd = stream_.Fd();
  silent_.since = accepted_;
  shared_.pSilent->List(silent_);
}

void IcapConnection::Run() {
  try {
    while (ServeRequest() == Next::KeepOpen) {
      if (shared_.pbStopping->load()) break;
    }
  } catch (const std::exception& e) {
    HostLog("client %s: connection ended by an internal error: %s", szClient_.c_str(), e.what());
  }
  chain_.EndOfNetSession();
  stream_.Linger(kLingerMs, shared_.abortFd);
}

bool IcapConnection::ReadHead(std::string& head, bool& bIdleEnd, unsigned& uStatus,
                              std::string& szError) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point deadline{};
  // Until its first byte, a new connection is bounded by the client time-out from
  // its accept, a kept one by the idle time-out from its last request.
  const uint32_t dwFirstByteMs = std::min(options_.dwClientTimeoutMs, options_.dwIdleTimeoutMs);
  silent_.since = bServedOne_ ? Clock::now() : accepted_;
  Clock::time_point silentUntil =
      silent_.since +
      std::chrono::milliseconds(bServedOne_ ? options_.dwIdleTimeoutMs : dwFirstByteMs);
  auto msUntil = [](Clock::time_point when) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now());
    return left.count() > 0 ? static_cast<uint32_t>(left.count()) : 0;
  };
  for (;;) {
    // Empty lines before a request line are passed over.
    std::string_view data = stream_.Data();
    size_t cbBlank = 0;
    while (cbBlank < data.size() && (data[cbBlank] == '\r' || data[cbBlank] == '\n')) ++cbBlank;
    stream_.Consume(cbBlank);
    data = stream_.Data();

    size_t cbHead = FindHeadEnd(data);
    if (cbHead != std::string_view::npos || data.size() > kMaxIcapHead) {
      if (cbHead == std::string_view::npos || cbHead > kMaxIcapHead) {
        uStatus = 400;
        szError = "the ICAP head is larger than " + std::to_string(kMaxIcapHead) + " bytes";
        return false;
      }
      head.assign(data.substr(0, cbHead));
      stream_.Consume(cbHead);
      bServedOne_ = true;
      return true;
    }
    if (!StartsLikeARequestLine(data)) {
      uStatus = 400;
      szError = "the bytes are no ICAP request";
      return false;
    }
    bool bStarted = !data.empty();
    IoResult got;
    if (bStarted) {
      // The whole head must arrive within the client time-out.
      if (deadline == Clock::time_point{})
        deadline = Clock::now() + std::chrono::milliseconds(options_.dwClientTimeoutMs);
      got = stream_.Fill(msUntil(deadline), shared_.abortFd);
    } else {
      got = WaitSilent(msUntil(silentUntil));
      if (silent_.bClosed) {
        auto silentFor =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - silent_.since);
        HostLog("client %s: closed to make room for a new connection, silent for %s",
                szClient_.c_str(), SecondsText(static_cast<uint32_t>(silentFor.count())).c_str());
        bIdleEnd = true;
        return false;
      }
      if (got.status == IoStatus::TimedOut && !bServedOne_)
        HostLog("client %s: closed, it sent nothing within %s", szClient_.c_str(),
                SecondsText(dwFirstByteMs).c_str());
    }
    if (got.status == IoStatus::Ok) continue;
    if (!bStarted || got.status == IoStatus::Stopped ||
        (got.status == IoStatus::Failed && got.iErrno != ENOBUFS)) {
      bIdleEnd = true;
      return false;
    }
    uStatus = got.status == IoStatus::TimedOut ? 408 : 400;
    szError = got.status == IoStatus::TimedOut
                  ? "the ICAP head did not arrive within " + SecondsText(options_.dwClientTimeoutMs)
                  : "the connection ended inside the ICAP head";
    return false;
  }
}

IoResult IcapConnection::WaitSilent(uint32_t dwWaitMs) {
  silent_.fd = stream_.Fd();
  SilentConnections::Waiting listed(*shared_.pSilent, silent_);
  return stream_.Fill(dwWaitMs, shared_.stopIdleFd);
}

bool IcapConnection::ReadExactly(size_t cb, std::string& out, unsigned& uStatus,
                                 std::string& szError) {
  out.clear();
  while (out.size() < cb) {
    std::string_view data = stream_.Data().substr(0, cb - out.size());
    out.append(data);
    stream_.Consume(data.size());
    if (out.size() == cb) break;
    IoResult got = stream_.Fill(options_.dwClientTimeoutMs, shared_.abortFd);
    if (got.status == IoStatus::Ok) continue;
    uStatus = got.status == IoStatus::TimedOut ? 408 : 400;
    szError = got.status == IoStatus::TimedOut
                  ? "the encapsulated heads did not arrive within " +
                        SecondsText(options_.dwClientTimeoutMs)
                  : "the connection ended inside the encapsulated heads";
    return false;
  }
  return true;
}

IcapConnection::Next IcapConnection::ServeRequest() {
  tx_ = Transaction{};
  vars_ = ServerVariables{};
  std::string head;
  bool bIdleEnd = false;
  unsigned uStatus = 0;
  std::string szError;
  if (!ReadHead(head, bIdleEnd, uStatus, szError))
    return bIdleEnd ? Next::Close : Error(uStatus, szError);

  auto started = std::chrono::steady_clock::now();
  IcapRequestHead icap;
  uStatus = ParseIcapRequestHead(head, icap, szError);
  if (uStatus != 0) return Error(uStatus, szError);
  tx_.method = icap.method;
  if (icap.method == IcapMethod::Other)
    return Error(405, "the method " + icap.szMethod.substr(0, 40) +
                          " is none of OPTIONS, REQMOD and RESPMOD");
  if (icap.szServicePath != kServicePath)
    return Error(404, "there is no service " + icap.szServicePath.substr(0, 200) + " here, only " +
                          std::string(kServicePath));

  Encapsulated enc;
  size_t cEncapsulated = 0;
  for (const HeaderField& field : icap.fields)
    cEncapsulated += EqualsNoCase(field.szName, "Encapsulated") ? 1 : 0;
  const HeaderField* pEncapsulated = FindField(icap.fields, "Encapsulated");
  if (cEncapsulated > 1) return Error(400, "the Encapsulated field is given more than once");
  if (pEncapsulated == nullptr && icap.method != IcapMethod::Options)
    return Error(400, "the Encapsulated field is missing");
  if (pEncapsulated != nullptr &&
      !ParseEncapsulated(pEncapsulated->szValue, icap.method, enc, szError))
    return Error(400, szError);
  if (enc.bodyOffset > kMaxEncapsulatedHeads)
    return Error(400, "the encapsulated heads are larger than " +
                          std::to_string(kMaxEncapsulatedHeads) + " bytes");
  std::string heads;
  if (!ReadExactly(enc.bodyOffset, heads, uStatus, szError)) return Error(uStatus, szError);

  Next next = Next::Close;
  switch (icap.method) {
    case IcapMethod::Options:
      next = Options(enc);
      break;
    case IcapMethod::Reqmod:
      next = Reqmod(icap, enc, heads);
      break;
    default:
      next = Respmod(icap, enc, heads);
      break;
  }
  if (!options_.bQuiet) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - started)
                  .count();
    // The method and the URL are the peer's text: escaped for the log.
    std::string szUrl = LogSafe(
        (icap.method == IcapMethod::Options ? icap.szUri : vars_.szProxyUri).substr(0, 300));
    HostLog("client %s: %s %s -> %u, %llu bytes in, %llu bytes out, %lld ms", szClient_.c_str(),
            LogSafe(icap.szMethod).c_str(), szUrl.c_str(), tx_.uStatus,
            static_cast<unsigned long long>(tx_.cbIn), static_cast<unsigned long long>(tx_.cbOut),
            static_cast<long long>(ms));
  }
  return next;
}

IcapConnection::Next IcapConnection::Options(const Encapsulated& enc) {
  if (enc.body == BodyKind::Options) {
    body_.Start(true, false);
    BodyReader::Status status = body_.Skip();
    if (status != BodyReader::Status::Ok) return ReadFailure(status);
  }
  IcapResponseHead head;
  head.uStatus = 200;
  head.szIsTag = shared_.pTag->Current();
  head.fields = {
      {"Methods", "REQMOD, RESPMOD"},
      {"Service", shared_.szService},
      {"Max-Connections", std::to_string(options_.dwMaxConnections)},
      {"Options-TTL", std::to_string(options_.dwOptionsTtlSeconds)},
      {"Allow", "204"},
      {"Preview", std::to_string(options_.dwPreview)},
      {"Transfer-Preview", "*"},
  };
  head.szEncapsulated = "null-body=0";
  tx_.uStatus = 200;
  return Send(BuildIcapResponseHead(head)) ? Next::KeepOpen : Next::Close;
}

void IcapConnection::SetVariables(const IcapRequestHead& icap, const RequestHead* pRequest) {
  vars_.szRequestMethod = pRequest != nullptr ? pRequest->szMethod : "";
  vars_.szProxyUri = pRequest != nullptr ? AbsoluteTarget(*pRequest) : "";
  // The HTTP client as the ICAP client names it; else the ICAP client itself.
  vars_.szRemoteAddr = ClientAddressFrom(icap.fields);
  if (vars_.szRemoteAddr.empty()) vars_.szRemoteAddr = szPeerAddr_;
  vars_.szRemoteUser = ClientUserFrom(icap.fields);
  vars_.szServerName = szLocalAddr_;
}

bool IcapConnection::WriteToClient(const char* p, size_t cb) {
  Output(std::string_view(p, cb));
  if (!tx_.bBroken) return true;
  SetLastError(ERROR_CONNECTION_ABORTED);
  return false;
}

bool IcapConnection::AddResponseHeaders(std::string_view lines) {
  // Only a response passing through here can take them, before the filters saw it.
  if (tx_.method != IcapMethod::Respmod || tx_.bHeadToFilters) return false;
  tx_.szExtraFields += lines;
  if (!tx_.szExtraFields.empty() && tx_.szExtraFields.back() != '\n') tx_.szExtraFields += "\r\n";
  return true;
}

void IcapConnection::Output(std::string_view bytes) {
  if (bytes.empty() || tx_.bBroken) return;
  if (!tx_.bCommitted) {
    tracker_.AddOutput(bytes);
    return;
  }
  if (!tx_.bBodyOpen) return;  // the answer is complete: nothing more goes out
  std::string frame;
  AppendChunk(frame, bytes);
  tx_.cbOut += bytes.size();
  Send(frame);
}

bool IcapConnection::CommitMessage(std::string_view message, bool bComplete, bool bResponse,
                                   std::string& szError) {
  size_t cbHead = FindHeadEnd(message);
  if (cbHead == std::string_view::npos) {
    szError = "the filters' answer has no complete head";
    return false;
  }
  std::string httpHead;
  if (bResponse) {
    ResponseHead head;
    if (!ParseHttpResponseHead(message.substr(0, cbHead), head, szError)) return false;
    RemoveHopByHopFields(head.fields);
    httpHead = FormatResponseHead(head);
  } else {
    RequestHead head;
    if (!ParseHttpRequestHead(message.substr(0, cbHead), head, szError)) return false;
    httpHead = FormatRequestHead(head);
  }
  std::string_view body = message.substr(cbHead);
  bool bNullBody = bComplete && body.empty();
  IcapResponseHead icap;
  icap.uStatus = 200;
  icap.szIsTag = shared_.pTag->Current();
  icap.bClose = tx_.bClose;
  icap.szEncapsulated = std::string(bResponse ? "res-hdr=0, " : "req-hdr=0, ") +
                        (bNullBody   ? "null-body="
                         : bResponse ? "res-body="
                                     : "req-body=") +
                        std::to_string(httpHead.size());
  std::string out = BuildIcapResponseHead(icap) + httpHead;
  AppendChunk(out, body);
  if (bComplete && !bNullBody) out += kLastChunk;
  tx_.bCommitted = true;
  tx_.bBodyOpen = !bComplete;
  tx_.uStatus = 200;
  tx_.cbOut += body.size();
  tracker_.Release();
  Send(out);
  return true;
}

bool IcapConnection::Send204() {
  IcapResponseHead head;
  head.uStatus = 204;
  head.szIsTag = shared_.pTag->Current();
  head.bClose = tx_.bClose;
  head.szEncapsulated = "null-body=0";
  tx_.bCommitted = true;
  tx_.uStatus = 204;
  tracker_.Release();
  return Send(BuildIcapResponseHead(head));
}

bool IcapConnection::SendLastChunk() {
  if (!tx_.bBodyOpen) return !tx_.bBroken;
  tx_.bBodyOpen = false;
  return Send(kLastChunk);
}

bool IcapConnection::SendContinue() {
  body_.Continue();
  return Send(kIcapContinue);
}

bool IcapConnection::Send(std::string_view bytes) {
  if (tx_.bBroken) return false;
  if (stream_.Write(bytes, options_.dwClientTimeoutMs)) return true;
  tx_.bBroken = true;
  HostLog("client %s: the ICAP client did not take the answer", szClient_.c_str());
  return false;
}

IcapConnection::Next IcapConnection::Error(unsigned uStatus, const std::string& szDetail) {
  HostLog("client %s: %u, %s", szClient_.c_str(), uStatus, LogSafe(szDetail).c_str());
  if (!tx_.bCommitted && !tx_.bBroken) {
    tx_.uStatus = uStatus;
    IcapResponseHead head;
    head.uStatus = uStatus;
    head.szIsTag = shared_.pTag->Current();
    head.bClose = true;
    head.szEncapsulated = "null-body=0";
    tx_.bCommitted = true;
    Send(BuildIcapResponseHead(head));
  }
  return Next::Close;
}

IcapConnection::Next IcapConnection::ReadFailure(BodyReader::Status status) {
  switch (status) {
    case BodyReader::Status::Malformed:
    case BodyReader::Status::CutOff:
      return Error(400, body_.ErrorText());
    case BodyReader::Status::TimedOut:
      return Error(408, body_.ErrorText());
    case BodyReader::Status::Stopped:
      HostLog("client %s: request ended, the service stops", szClient_.c_str());
      return Next::Close;
    default:
      HostLog("client %s: %s", szClient_.c_str(), LogSafe(body_.ErrorText()).c_str());
      return Next::Close;
  }
}

bool IcapConnection::BodyStillComing() const {
  return body_.state() == BodyReader::State::Preview || body_.state() == BodyReader::State::Rest;
}

IcapConnection::Next IcapConnection::Finished() const {
  return tx_.bBroken || tx_.bClose ? Next::Close : Next::KeepOpen;
}
