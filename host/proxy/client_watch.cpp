#include "host/proxy/client_watch.h"

void ClientWatch::Start() {
  if (bWatching_) return;
  bWatching_ = true;
  io_.SetWatch(&ClientWatch::Check, this);
}

void ClientWatch::End() {
  bGone_ = false;
  if (!bWatching_) return;
  bWatching_ = false;
  io_.ClearWatch();
}

bool ClientWatch::Check(void* context) {
  auto* pWatch = static_cast<ClientWatch*>(context);
  if (!pWatch->bWaiting_ || !pWatch->client_.PeerClosed()) return false;
  pWatch->bGone_ = true;
  return true;
}
