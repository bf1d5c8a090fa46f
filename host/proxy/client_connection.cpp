#include "host/proxy/client_connection.h"

#include <algorithm>

#include "host/common/host_log.h"
#include "host/proxy/proxy_transaction.h"
#include "platform/last_error.h"

namespace {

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
      io_(loop.Io()),
      clientIn_(kClientBuffer),
      session_(*shared.pFilters, loop),
      origin_(loop, *shared.pOrigins, io_),
      watch_(client_, io_) {
  client_.Assign(endpoints.fd, endpoints.bIpv6);
  io_.Watch(&client_, &origin_.Connection());
  session_.Vars().szRemoteAddr = endpoints.szRemoteAddr;
  session_.Vars().szServerName = endpoints.szLocalAddr;
  session_.SetOutput(this);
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
        const uint32_t dwWait = bFirst ? FirstByteWaitMs() : options_.dwIdleTimeoutMs;
        if (dwWait == 0) break;
        bIdle_ = true;
        loop_.Silent().Enter(silent_, client_.Handle());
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
      bool bKeep = false;
      {
        ProxyTransaction transaction(*this);
        bKeep = co_await transaction.Run(headDue);
      }
      if (!bKeep || shared_.pbStopping->load()) break;
      bFirst = false;
    }
  } catch (const std::exception& e) {
    HostLog("client %s: connection ended by an internal error: %s", szClient_.c_str(), e.what());
  }
  session_.SetOutput(this);
  co_await session_.EndOfNetSession();
  origin_.Close();
  if (silent_.Closed()) {
    // Nothing is on its way to the client: no need to linger.
    HostLog("client %s: closed while it waited for a request, to make room for a new connection",
            szClient_.c_str());
    client_.Close();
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
  session_.ReleaseBuffers();
  framing_.Release();
  body_ = std::string();
}

Task<void> ClientConnection::CloseGracefully() {
  if (!client_.IsOpen()) co_return;
  // Send our end first and take what the client still sends, so that closing with
  // unread bytes does not reset the connection before it read our answer.
  client_.ShutdownSend();
  auto deadline = Clock::now() + std::chrono::milliseconds(kLingerMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    clientIn_.Clear();
    IoResult r = co_await io_.Read(client_, clientIn_, static_cast<uint32_t>(left.count()));
    if (r.status != IoStatus::Ok) break;
  }
  clientIn_.Clear();
  clientIn_.Release();
  client_.Close();
}

Task<bool> ClientConnection::Send(OutBytes data) {
  IoResult put = co_await io_.Write(client_, data, options_.dwClientTimeoutMs, nullptr,
                                    TimedIo::Bound::EachWait);
  co_return put.status == IoStatus::Ok;
}

bool ClientConnection::WriteFromCall(std::string_view bytes) {
  IoResult put = io_.WriteFromCall(loop_, client_, bytes, options_.dwClientTimeoutMs);
  if (put.status == IoStatus::Ok) return true;
  SetLastError(ERROR_CONNECTION_ABORTED);
  return false;
}
