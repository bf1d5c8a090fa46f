#include "host/proxy/client_connection.h"

#include <algorithm>

#include "host/common/host_log.h"
#include "host/proxy/proxy_transaction.h"
#include "host/proxy/tls_interception.h"
#include "platform/last_error.h"

namespace {

constexpr size_t kClientBuffer = 64 * 1024;

}  // namespace

ClientConnection::ClientConnection(const ProxyShared& shared, EventLoop& loop, const Peer& peer,
                                   SilentList::Entry& silent, LoopCounters& counts)
    : LoopConnection(loop, peer, silent, counts, kClientBuffer),
      shared_(shared),
      options_(*shared.pOptions),
      session_(*shared.pFilters, loop, counts),
      origin_(loop, *shared.pOrigins, Io(),
              shared.pTls != nullptr ? &shared.pTls->Origins() : nullptr),
      watch_(Client(), Io()) {
  Io().Watch(&Client(), &origin_.Connection());
  session_.Vars().szRemoteAddr = peer.szRemoteAddr;
  session_.Vars().szServerName = peer.szLocalAddr;
  session_.SetOutput(this);
}

ClientConnection::~ClientConnection() = default;

Task<void> ClientConnection::Run() {
  try {
    bool bFirst = true;
    for (;;) {
      if (ClientIn().Empty()) {
        if (shared_.pbStopping->load()) break;
        // Waiting for a request, the connection is one of the loop's silent ones.
        const uint32_t dwWait = bFirst ? FirstByteWaitMs() : options_.dwIdleTimeoutMs;
        if (dwWait == 0) break;
        IoResult got = co_await WaitSilent(dwWait, Clock::now());
        if (!LeaveSilence() || got.status != IoStatus::Ok) break;
      }
      // The first request's head is due within the head time-out from the accept (a
      // client cannot hold the connection longer by saying nothing), a later one's
      // from its first byte.
      Clock::time_point headDue = (bFirst ? Accepted() : Clock::now()) +
                                  std::chrono::milliseconds(options_.dwHeadTimeoutMs);
      bool bKeep = false;
      {
        ProxyTransaction transaction(*this);
        bKeep = co_await transaction.Run(headDue);
      }
      if (!bKeep || shared_.pbStopping->load()) break;
      bFirst = false;
    }
  } catch (const std::exception& e) {
    HostLog("client %s: connection ended by an internal error: %s", Name().c_str(), e.what());
  }
  LeaveSilence();
  session_.SetOutput(this);
  co_await session_.EndOfNetSession();
  origin_.Close();
  if (ClosedToMakeRoom())
    HostLog("client %s: closed while it waited for a request, to make room for a new connection",
            Name().c_str());
  co_await Close();
}

uint32_t ClientConnection::FirstByteWaitMs() const {
  const uint32_t dwDue = std::min(
      {options_.dwClientTimeoutMs, options_.dwFirstByteTimeoutMs, options_.dwHeadTimeoutMs});
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - Accepted()).count();
  return waited >= dwDue ? 0 : dwDue - static_cast<uint32_t>(waited);
}

void ClientConnection::ReleaseBuffers() {
  LoopConnection::ReleaseBuffers();
  origin_.ReleaseBuffers();
  session_.ReleaseBuffers();
  framing_.Release();
  body_ = std::string();
}

Task<bool> ClientConnection::Send(OutBytes data) {
  IoResult put = co_await Io().Write(Client(), data, options_.dwClientTimeoutMs, nullptr,
                                     TimedIo::Bound::EachWait);
  co_return put.status == IoStatus::Ok;
}

bool ClientConnection::WriteFromCall(std::string_view bytes) {
  IoResult put = Io().WriteFromCall(Loop(), Client(), bytes, options_.dwClientTimeoutMs);
  if (put.status == IoStatus::Ok) return true;
  SetLastError(ERROR_CONNECTION_ABORTED);
  return false;
}
