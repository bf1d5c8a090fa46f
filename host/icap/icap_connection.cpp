#include "host/icap/icap_connection.h"

#include <algorithm>

#include "host/common/host_log.h"
#include "host/common/option_values.h"
#include "host/icap/icap_transaction.h"

namespace {

// What one connection holds of the client's bytes: an ICAP head must fit, with room
// for the body pieces that follow it.
constexpr size_t kStreamBuffer = 256 * 1024;

}  // namespace

IcapConnection::IcapConnection(const IcapShared& shared, EventLoop& loop, const Peer& peer,
                               SilentList::Entry& silent, LoopCounters& counts)
    : LoopConnection(loop, peer, silent, counts, kStreamBuffer),
      shared_(shared),
      options_(*shared.pOptions),
      szPeerAddr_(peer.szRemoteAddr),
      szLocalAddr_(peer.szLocalAddr),
      session_(*shared.pFilters, loop, counts) {}

IcapConnection::~IcapConnection() = default;

Task<void> IcapConnection::Run() {
  try {
    for (;;) {
      if (shared_.pbStopping->load() && ClientIn().Empty()) break;
      IcapTransaction transaction(*this);
      if (co_await transaction.Run() == IcapTransaction::Next::Close) break;
      if (shared_.pbStopping->load()) break;
    }
  } catch (const std::exception& e) {
    HostLog("client %s: connection ended by an internal error: %s", Name().c_str(), e.what());
  }
  LeaveSilence();
  co_await session_.EndOfNetSession();
  co_await Close();
}

Task<IoResult> IcapConnection::WaitForRequest(Clock::time_point since) {
  if (shared_.pbStopping->load()) co_return IoResult{IoStatus::Stopped, 0, 0};
  // Until its first byte, a new connection is bounded by the client time-out from
  // its accept, a kept one by the idle time-out from its last request.
  const uint32_t dwFirstByteMs = std::min(options_.dwClientTimeoutMs, options_.dwIdleTimeoutMs);
  const auto due =
      since + std::chrono::milliseconds(bServedOne_ ? options_.dwIdleTimeoutMs : dwFirstByteMs);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now());
  IoResult got{IoStatus::TimedOut, 0, 0};
  if (left.count() > 0) got = co_await WaitSilent(static_cast<uint32_t>(left.count()), since);
  if (!LeaveSilence()) {
    auto silentFor = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
    HostLog("client %s: closed to make room for a new connection, silent for %s", Name().c_str(),
            SecondsText(static_cast<uint32_t>(silentFor.count())).c_str());
    co_return IoResult{IoStatus::Stopped, 0, 0};
  }
  if (got.status == IoStatus::TimedOut && !bServedOne_)
    HostLog("client %s: closed, it sent nothing within %s", Name().c_str(),
            SecondsText(dwFirstByteMs).c_str());
  co_return got;
}

void IcapConnection::ReleaseBuffers() {
  LoopConnection::ReleaseBuffers();
  session_.ReleaseBuffers();
}
