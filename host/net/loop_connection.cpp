/*
 * Carries a client connection through the parts of its life that no protocol decides: joining its
 * loop, waiting for a request and closing. A derived class awaits WaitSilent and then calls
 * LeaveSilence, which tells whether the connection was closed to make room while it waited. bIdle_
 * is set just for that wait and decides whether a gentle stop ends the connection.
 */
#include "host/net/loop_connection.h"

#include <algorithm>

namespace {

// A limit for the whole of Close's draining, not for each read in it.
constexpr uint32_t kLingerMs = 500;
// How long a connection between requests keeps its input buffer and a read under
// way; after that it waits with no buffer at all.
constexpr uint32_t kBufferedIdleMs = 1000;

}  // namespace

LoopConnection::LoopConnection(EventLoop& loop, const Peer& peer, SilentList::Entry& silent,
                               LoopCounters& counts, size_t cbInput)
    : loop_(loop),
      szClient_(peer.szRemoteAddr + ":" + std::to_string(peer.wRemotePort)),
      accepted_(peer.accepted),
      silent_(silent),
      counts_(counts),
      client_(loop.Io()),
      io_(loop.Io()),
      clientIn_(cbInput) {
  client_.Assign(peer.fd, peer.bIpv6);
  io_.Watch(&client_, nullptr);
  io_.CountInto(&counts_);
  LoopCounters::Add(counts_.connectionsOpened);
  loop_.Add(this);
}

LoopConnection::~LoopConnection() {
  // Leaves the list while client_ is still open: the members are destroyed after this body, and
  // the list must not hold a descriptor that has been closed.
  loop_.Silent().Leave(silent_);
  loop_.Remove(this);
  LoopCounters::Add(counts_.connectionsClosed);
}

void LoopConnection::OnStop(bool bAbort) {
  if (bAbort) {
    io_.Abort();
  } else if (bIdle_) {
    io_.Interrupt();
  }
}

Task<IoResult> LoopConnection::WaitSilent(uint32_t dwWaitMs, Clock::time_point since) {
  bIdle_ = true;
  loop_.Silent().Enter(silent_, client_.Handle(), since);
  // A wait of 15000 ms becomes a buffered read of 1000 ms and then 14000 ms without a buffer; one
  // of 400 ms ends with the first read.
  const uint32_t dwBuffered = std::min(dwWaitMs, kBufferedIdleMs);
  IoResult got = co_await io_.Read(client_, clientIn_, dwBuffered);
  if (got.status == IoStatus::TimedOut && dwWaitMs > dwBuffered) {
    ReleaseBuffers();
    got = co_await io_.WaitReadable(client_, dwWaitMs - dwBuffered);
  }
  bIdle_ = false;
  co_return got;
}

bool LoopConnection::LeaveSilence() { return loop_.Silent().Leave(silent_); }

void LoopConnection::ReleaseBuffers() {
  clientIn_.Release();
  client_.ReleaseBuffers();
}

Task<void> LoopConnection::Close() {
  loop_.Silent().Leave(silent_);
  if (!client_.IsOpen()) co_return;
  // Nothing is on its way to a client closed to make room: no need to linger.
  if (!silent_.Closed()) {
    client_.ShutdownSend();
    auto deadline = Clock::now() + std::chrono::milliseconds(kLingerMs);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      // What arrives here is thrown away; emptying the buffer gives the next read its full room.
      clientIn_.Clear();
      IoResult r = co_await io_.Read(client_, clientIn_, static_cast<uint32_t>(left.count()));
      if (r.status != IoStatus::Ok) break;
    }
  }
  clientIn_.Clear();
  clientIn_.Release();
  client_.Close();
}
