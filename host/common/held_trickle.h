// The host's side of a filter's trickle (platform/held_response_trickle.h): while a
// filter holds a response back, its client gets the bytes the filter fed, the head first
// and then a piece at a time, from the connection's event loop, also while a filter call
// (a scan) keeps the loop's first thread. A piece the client did not take whole is
// finished before the filter goes on, so that what it writes follows it.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "host/net/event_loop.h"
#include "platform/held_response_trickle.h"

class HeldTrickle {
 public:
  // Where the pieces go: the front door's output, framed as the filters' output.
  class Sink {
   public:
    virtual ~Sink() = default;
    // On the loop: false when no piece may go now (another write is under way);
    // otherwise piece framed for the client is appended to out.
    virtual bool FrameTrickled(std::string_view piece, std::string& out) = 0;
    // On the loop: writes what the client takes of bytes at once into cbWritten; false
    // once the client is gone.
    virtual bool WriteTrickledAtOnce(std::string_view bytes, size_t& cbWritten) = 0;
    // From inside a filter call: writes the rest of a piece, waiting for the client.
    virtual bool WriteTrickledRest(std::string_view bytes) = 0;
  };

  // The most bytes a filter may feed for one response.
  static constexpr size_t kMostFed = 1024 * 1024;

  explicit HeldTrickle(EventLoop& loop);
  ~HeldTrickle();
  HeldTrickle(const HeldTrickle&) = delete;
  HeldTrickle& operator=(const HeldTrickle&) = delete;

  // From inside a filter call: the filter's request, its pieces going to sink.
  BOOL Handle(HTTP_FILTER_TRICKLE& request, Sink& sink);
  // On the loop, once the request has ended: nothing more goes out. True when the filter
  // had not stopped the trickle and bytes of it had gone out: the client got part of the
  // response only, which must not end by its framing.
  bool End();

 private:
  using Clock = std::chrono::steady_clock;

  void Arm(const HTTP_FILTER_TRICKLE& request, Sink& sink);
  DWORD Stop();
  // On the loop: the timer of arming uGeneration.
  void StartTimer(uint64_t uGeneration, Clock::time_point at);
  void Tick(uint64_t uGeneration);
  // Under the lock: one step of writing; when the next step is due.
  Clock::duration Step();
  void Release();  // under the lock: no timer of the loop's is kept any more

  EventLoop& loop_;
  boost::asio::steady_timer timer_;  // the loop's thread only
  std::shared_ptr<int> alive_;       // handlers hold it weakly: the object may be gone

  std::mutex mutex_;
  uint64_t uGeneration_ = 0;
  bool bArmed_ = false;  // between ARM and STOP (or the request's end)
  bool bKept_ = false;   // the loop keeps the timer served (EventLoop::KeepTimer)
  bool bGone_ = false;   // the client went away
  Sink* pSink_ = nullptr;
  Clock::duration every_{};
  size_t cbPiece_ = 0;
  std::string fed_;
  size_t cbSent_ = 0;        // fed bytes whose pieces reached the client whole
  std::string pending_;      // the framed piece under way, what the client has not taken
  size_t cbPendingFed_ = 0;  // the fed bytes it carries
};
