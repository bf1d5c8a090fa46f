// The watch on a client connection while its response is awaited from the origin: when
// the client closes or resets its connection meanwhile, the wait on the origin ends
// (PeerGone) instead of holding the origin for a response nobody reads. Bytes the
// client sends meanwhile (a pipelined request) end the watch and stay unread.
#pragma once

#include <cstdint>
#include <memory>

#include "host/net/stream.h"
#include "host/net/timed_io.h"

class ClientWatch {
 public:
  ClientWatch(Stream& client, TimedIo& io) : client_(client), io_(io) {}
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  // Watches from now on, once per response.
  void Start();
  // The response has ended: the watch ends, and a gone client is forgotten.
  void End();
  // The client went away while watched.
  bool Gone() const { return bGone_; }
  // Around a wait on the origin, which the client's going away interrupts.
  void SetWaiting(bool bWaiting) { bWaiting_ = bWaiting; }

 private:
  Stream& client_;
  TimedIo& io_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // held weakly by the handler
  uint64_t uCurrent_ = 0;                                  // the watch that is current
  bool bWatching_ = false;
  bool bWaiting_ = false;
  bool bGone_ = false;
};
