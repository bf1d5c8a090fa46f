/*
 * Sends a held response to the client in small timed pieces. Filter calls arm, feed and stop it
 * through Handle; the loop's timer runs Tick, whose Step frames the next piece of fed_ and writes
 * what the client takes. The mutex guards the state both sides share, and uGeneration_ makes ticks
 * of an earlier arming do nothing. Stop ends it from a filter call, End from the loop after the
 * request.
 */
#include "host/common/held_trickle.h"

#include <algorithm>

#include "platform/last_error.h"

namespace {

// A piece the client did not take whole, or a head not yet fed whole: tried again soon.
constexpr auto kRetry = std::chrono::milliseconds(200);
// Floor for the interval a filter asks for: 0 would otherwise fire the timer again without pause.
constexpr auto kLeastEvery = std::chrono::milliseconds(100);
constexpr std::string_view kHeadEnd = "\r\n\r\n";

BOOL Invalid() {
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

}  // namespace

HeldTrickle::HeldTrickle(EventLoop& loop)
    : loop_(loop), timer_(loop.Io()), alive_(std::make_shared<int>(0)) {}

HeldTrickle::~HeldTrickle() {
  // Handlers still queued find the token expired and leave the destroyed object alone; this needs
  // the destruction to happen on the loop's thread.
  alive_.reset();
  std::lock_guard<std::mutex> lock(mutex_);
  Release();
}

BOOL HeldTrickle::Handle(HTTP_FILTER_TRICKLE& request, Sink& sink) {
  if (request.cbSize != sizeof request) return Invalid();
  switch (request.dwAction) {
    case TRICKLE_ARM:
      if (request.cbPiece == 0) return Invalid();
      Arm(request, sink);
      return TRUE;
    case TRICKLE_FEED: {
      if (request.cbData > 0 && request.pvData == nullptr) return Invalid();
      std::lock_guard<std::mutex> lock(mutex_);
      // Reaching kMostFed exactly is allowed; a refused feed adds nothing.
      if (!bArmed_ || fed_.size() + request.cbData > kMostFed) return Invalid();
      fed_.append(static_cast<const char*>(request.pvData), request.cbData);
      return TRUE;
    }
    case TRICKLE_STOP:
      request.cbSent = Stop();
      return TRUE;
    default:
      return Invalid();
  }
}

void HeldTrickle::Arm(const HTTP_FILTER_TRICKLE& request, Sink& sink) {
  uint64_t uGeneration = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    uGeneration = ++uGeneration_;
    bArmed_ = true;
    bGone_ = false;
    pSink_ = &sink;
    every_ = std::max<Clock::duration>(std::chrono::milliseconds(request.dwEveryMs), kLeastEvery);
    cbPiece_ = request.cbPiece;
    fed_.clear();
    cbSent_ = 0;
    pending_.clear();
    cbPendingFed_ = 0;
    // Arming again while armed must not take a second KeepTimer, since Release drops just one.
    if (!bKept_) {
      loop_.KeepTimer();
      bKept_ = true;
    }
  }
  // Fixed here, so time spent waiting for the loop does not lengthen the delay.
  const Clock::time_point at = Clock::now() + std::chrono::milliseconds(request.dwAfterMs);
  std::weak_ptr<int> alive = alive_;
  loop_.PostFromCall([this, alive, uGeneration, at] {
    if (!alive.expired()) StartTimer(uGeneration, at);
  });
}

DWORD HeldTrickle::Stop() {
  std::string rest;
  size_t cbRestFed = 0;
  Sink* pSink = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!bArmed_) return static_cast<DWORD>(cbSent_);
    bArmed_ = false;
    Release();
    rest.swap(pending_);
    cbRestFed = cbPendingFed_;
    cbPendingFed_ = 0;
    pSink = pSink_;
    if (rest.empty() || bGone_) return static_cast<DWORD>(cbSent_);
  }
  // The loop writes no more pieces: this thread finishes the one under way.
  const bool bWritten = pSink->WriteTrickledRest(rest);
  // The lock was not held during the write, so a tick on the loop need not wait for the client.
  std::lock_guard<std::mutex> lock(mutex_);
  if (bWritten) cbSent_ += cbRestFed;
  return static_cast<DWORD>(cbSent_);
}

bool HeldTrickle::End() {
  timer_.cancel();
  std::lock_guard<std::mutex> lock(mutex_);
  // A timer that had already expired escapes the cancel; its tick then fails the generation test.
  ++uGeneration_;
  // A piece under way counts as begun, because cbSent_ grows only once a piece is out whole.
  const bool bCut = bArmed_ && (cbSent_ > 0 || !pending_.empty());
  bArmed_ = false;
  Release();
  pending_.clear();
  fed_.clear();
  fed_.shrink_to_fit();
  cbSent_ = 0;
  pSink_ = nullptr;
  return bCut;
}

// Call with mutex_ held. A repeated call does nothing, so Stop, End and the destructor can each
// make it.
void HeldTrickle::Release() {
  if (!bKept_) return;
  loop_.DropTimer();
  bKept_ = false;
}

void HeldTrickle::StartTimer(uint64_t uGeneration, Clock::time_point at) {
  timer_.expires_at(at);
  std::weak_ptr<int> alive = alive_;
  timer_.async_wait([this, alive, uGeneration](const boost::system::error_code& ec) {
    if (!ec && !alive.expired()) Tick(uGeneration);
  });
}

void HeldTrickle::Tick(uint64_t uGeneration) {
  Clock::duration next;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (uGeneration != uGeneration_ || !bArmed_ || bGone_) return;
    next = Step();
    if (bGone_) return;
  }
  StartTimer(uGeneration, Clock::now() + next);
}

HeldTrickle::Clock::duration HeldTrickle::Step() {
  if (pending_.empty()) {
    size_t cbNext = 0;
    if (cbSent_ == 0) {
      // The head goes first, whole, with a piece of the body: the download shows as begun.
      const size_t end = fed_.find(kHeadEnd);
      if (end == std::string::npos) return kRetry;
      // With a 200 byte head, cbPiece_ 100 and 5,000 bytes fed, the first piece is 300 bytes and
      // the following ones 100.
      cbNext = std::min(end + kHeadEnd.size() + cbPiece_, fed_.size());
    } else {
      cbNext = std::min(cbPiece_, fed_.size() - cbSent_);
      if (cbNext == 0) return every_;
    }
    if (!pSink_->FrameTrickled(std::string_view(fed_).substr(cbSent_, cbNext), pending_))
      return kRetry;
    // Counted in fed bytes, not framed ones, because cbSent_ is also the position in fed_.
    cbPendingFed_ = cbNext;
  }
  size_t cb = 0;
  if (!pSink_->WriteTrickledAtOnce(pending_, cb)) {
    bGone_ = true;
    return {};
  }
  pending_.erase(0, cb);
  // If the client took 120 of 300 framed bytes, the other 180 stay pending and are offered again
  // before new data is framed.
  if (!pending_.empty()) return kRetry;
  cbSent_ += cbPendingFed_;
  cbPendingFed_ = 0;
  return every_;
}
