// The watch on a client connection while its response is awaited from the origin: when
// the client closes or resets its connection meanwhile, the wait on the origin ends
// (PeerGone) within a second instead of holding the origin for a response nobody
// reads. The check rides on the connection's timer, so a response that comes at once
// costs nothing for it. Bytes the client sends meanwhile (a pipelined request) stay
// unread.
#pragma once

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
  static bool Check(void* context);

  Stream& client_;
  TimedIo& io_;
  bool bWatching_ = false;
  bool bWaiting_ = false;
  bool bGone_ = false;
};
