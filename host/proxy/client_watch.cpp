#include "host/proxy/client_watch.h"

void ClientWatch::Start() {
  if (bWatching_) return;
  // One watch for the whole response; it ends at the client's first byte or end.
  bWatching_ = true;
  uint64_t uWatch = ++uCurrent_;
  std::weak_ptr<int> alive = alive_;
  client_.async_wait_readable([this, alive, uWatch](const boost::system::error_code& ec) {
    if (ec || alive.expired() || uWatch != uCurrent_) return;
    if (!client_.PeerClosed()) return;
    bGone_ = true;
    if (bWaiting_) io_.Interrupt();
  });
}

void ClientWatch::End() {
  ++uCurrent_;
  bGone_ = false;
  if (!bWatching_) return;
  bWatching_ = false;
  client_.Cancel();
}
