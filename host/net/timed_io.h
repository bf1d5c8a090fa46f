// Stream reads and writes of one connection as coroutines on its event loop, each
// with a time-out. One lazily re-armed timer per connection serves every wait: a
// wait that outlives its deadline, a stop or an abort cancels the connection's
// streams, and the wait ends with TimedOut or Stopped.
#pragma once

// clang-format off
#include "host/net/task.h"  // first: it brings Asio's awaitable
// clang-format on
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "host/common/counters.h"
#include "host/net/event_loop.h"
#include "host/net/input_buffer.h"
#include "host/net/socket_io.h"
#include "host/net/stream.h"

// The deadline of a transfer that must keep a minimum rate: a grace period, then
// one second more for every dwMinRate bytes moved. Only the time spent waiting on the
// peer counts: while the proxy itself holds the transfer (a filter holding the
// response, a scan, a slow origin), the peer is not behind.
class RateDeadline {
 public:
  RateDeadline(uint32_t dwMinRate, uint32_t dwGraceMs);
  // cb bytes moved in a wait on the peer that took `waited`.
  void Moved(uint64_t cb, std::chrono::steady_clock::duration waited) {
    cb_ += cb;
    waited_ += waited;
  }
  // The time-out for the next wait: what is left before the rate is missed, at
  // most dwCapMs; 0 once it is missed.
  uint32_t TimeoutMs(uint32_t dwCapMs) const;
  bool Missed() const { return TimeoutMs(UINT32_MAX) == 0; }

 private:
  uint32_t dwMinRate_;
  uint32_t dwGraceMs_;
  uint64_t cb_ = 0;
  std::chrono::steady_clock::duration waited_{};
};

class TimedIo {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TimedIo(boost::asio::io_context& io);
  ~TimedIo();
  TimedIo(const TimedIo&) = delete;
  TimedIo& operator=(const TimedIo&) = delete;

  // The streams a deadline, a stop or an abort cancels (either may be null).
  void Watch(Stream* pClient, Stream* pOrigin);
  // Counts the bytes read from and written to the client stream there.
  void CountInto(LoopCounters* pCounts) { pCounts_ = pCounts; }

  // Reads once into the buffer's free room.
  Task<IoResult> Read(Stream& stream, InputBuffer& in, uint32_t dwTimeoutMs);
  // How long a write may take: the time-out bounds the whole write, or each wait for
  // the peer to take more.
  enum class Bound { Whole, EachWait };
  // Writes all bytes within the time-out; with a rate, the time-out bounds each wait
  // for the peer to take more and the rate bounds them all (TimedOut at once when it
  // is missed), told the bytes and the time waited. What the stream takes at once goes
  // without the event loop, which would queue a completion for it, and never counts
  // against the rate.
  Task<IoResult> Write(Stream& stream, OutBytes data, uint32_t dwTimeoutMs,
                       RateDeadline* pRate = nullptr, Bound bound = Bound::Whole);
  // Write in two steps, for callers that spare the coroutine when the stream takes it
  // all: what it takes at once (true when that ends the write, with its result), then
  // the rest, waiting (result.cb bytes have gone already).
  bool WriteAtOnce(Stream& stream, const OutBytes& data, RateDeadline* pRate, IoResult& result);
  Task<IoResult> WriteWaiting(Stream& stream, OutBytes rest, uint32_t dwTimeoutMs,
                              RateDeadline* pRate = nullptr, Bound bound = Bound::Whole);
  // From inside a filter call that loop runs off the loop: writes all bytes, each wait
  // for the peer bounded by the time-out. Only the loop's thread touches the stream:
  // while the call still runs on it, what the stream takes at once goes from here;
  // anything else is written by the loop while this thread waits.
  IoResult WriteFromCall(EventLoop& loop, Stream& stream, OutBytes data, uint32_t dwTimeoutMs);
  // Waits until the stream has bytes or its end to read, without reading.
  Task<IoResult> WaitReadable(Stream& stream, uint32_t dwTimeoutMs);
  // The TLS handshake of a stream StartTls began, all of it within the time-out; on a
  // failure szError says why.
  Task<IoResult> Handshake(Stream& stream, uint32_t dwTimeoutMs, std::string& szError);
  // Connects the stream's transport within the time-out.
  Task<IoResult> Connect(Stream& stream, const boost::asio::ip::tcp::endpoint& endpoint,
                         uint32_t dwTimeoutMs);

  // While a watch is set, a wait under way is checked at least once a second as well:
  // when check(context) says so (a peer went away), the wait ends as Interrupt ends it.
  // The check costs nothing per wait: it rides on the connection's timer.
  void SetWatch(bool (*check)(void*), void* context) {
    pfnWatch_ = check;
    pWatchContext_ = context;
  }
  void ClearWatch() { pfnWatch_ = nullptr; }

  // The deadline of waits made directly on the streams (a tunnel); Clear ends it.
  void SetDeadline(uint32_t dwTimeoutMs);
  void ClearDeadline();
  bool Expired() const { return bExpired_; }

  // Ends the wait in progress with Stopped (the next waits are not affected).
  void Interrupt();
  // Ends the wait in progress and every later one with Stopped.
  void Abort();
  bool Aborted() const { return bAborted_.load(); }

  // What a finished wait's error code means.
  IoResult Outcome(const boost::system::error_code& ec, size_t cb);

 private:
  void Arm(Clock::time_point at);
  void OnTimer(uint64_t uGeneration);
  void CancelWatched();
  // The rest of a write to a TLS stream, waiting on its socket for what TLS needs.
  Task<IoResult> WriteWaitingTls(Stream& stream, OutBytes rest, uint32_t dwTimeoutMs,
                                 RateDeadline* pRate, Bound bound);
  void Count(const Stream& stream, std::atomic<uint64_t> LoopCounters::*counter, size_t cb) {
    if (pCounts_ != nullptr && &stream == pClient_ && cb != 0)
      LoopCounters::Add(pCounts_->*counter, cb);
  }

  boost::asio::steady_timer timer_;
  std::shared_ptr<int> alive_;  // handlers hold it weakly: the object may be gone
  Stream* pClient_ = nullptr;
  Stream* pOrigin_ = nullptr;
  LoopCounters* pCounts_ = nullptr;
  bool (*pfnWatch_)(void*) = nullptr;
  void* pWatchContext_ = nullptr;
  std::atomic<int64_t> deadlineNs_;  // no deadline: the largest value
  bool bArmed_ = false;
  Clock::time_point armedAt_{};
  uint64_t uGeneration_ = 0;
  bool bExpired_ = false;
  bool bInterrupted_ = false;
  std::atomic<bool> bAborted_{false};
};
