// What a client connection of either front door is on its event loop: its stream, the
// timed I/O and input buffer of its reads, its place among the loop's members (told
// of a stop) and among its silent connections, the wait for a request, and the
// graceful close. Idle between requests it holds its stream and no buffer.
#pragma once

// clang-format off
#include "host/net/task.h"  // first: it brings Asio's awaitable
// clang-format on
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/net/connection_server.h"
#include "host/net/event_loop.h"
#include "host/net/input_buffer.h"
#include "host/net/silent_list.h"
#include "host/net/stream.h"
#include "host/net/timed_io.h"

class LoopConnection : public LoopMember {
 public:
  using Clock = std::chrono::steady_clock;

  // silent: its place among the loop's silent connections, where it is listed from its
  // accept; counts: its loop's counters; cbInput: the room of its input buffer.
  LoopConnection(EventLoop& loop, const Peer& peer, SilentList::Entry& silent, LoopCounters& counts,
                 size_t cbInput);
  ~LoopConnection() override;
  LoopConnection(const LoopConnection&) = delete;
  LoopConnection& operator=(const LoopConnection&) = delete;

  // LoopMember: at a stop a connection waiting for a request ends at once; with
  // bAbort every wait ends.
  void OnStop(bool bAbort) override;

  EventLoop& Loop() { return loop_; }
  const std::string& Name() const { return szClient_; }  // "addr:port", for the log
  Clock::time_point Accepted() const { return accepted_; }
  Stream& Client() { return client_; }
  InputBuffer& ClientIn() { return clientIn_; }
  TimedIo& Io() { return io_; }
  LoopCounters& Counts() { return counts_; }

 protected:
  // Waits up to dwWaitMs for the first bytes of a request, listed among the loop's
  // silent connections (since: when its silence began). After a second it gives back
  // its buffers (ReleaseBuffers) and waits without one. Leave the list with
  // LeaveSilence afterwards.
  Task<IoResult> WaitSilent(uint32_t dwWaitMs, Clock::time_point since);
  // False when the connection was closed to make room meanwhile.
  bool LeaveSilence();
  bool ClosedToMakeRoom() const { return silent_.Closed(); }
  // Gives back the buffers that requests one after another share.
  virtual void ReleaseBuffers();
  // Sends the end of the stream and takes what the client still sends for a moment,
  // so that closing with unread bytes does not reset the connection before the client
  // read the answer; then closes. Closed to make room, it closes at once.
  Task<void> Close();

 private:
  EventLoop& loop_;
  std::string szClient_;
  Clock::time_point accepted_;
  SilentList::Entry& silent_;
  LoopCounters& counts_;
  Stream client_;
  TimedIo io_;
  InputBuffer clientIn_;
  std::atomic<bool> bIdle_{false};  // waiting for the next request
};
