/*
 * Bounds reads, writes, connects and handshakes on a connection's streams with deadlines that
 * share one timer. An operation stores its deadline, awaits the socket, then clears the deadline;
 * the timer stays armed across operations and looks at the stored value when it expires. A wait is
 * ended early by cancelling the streams, so flags set before the cancel tell Outcome whether it
 * was a time-out or a stop. Writes first try what the stream takes without waiting. Since deadline
 * and flags are shared, a new deadline replaces the one of an operation still waiting.
 */
#include "host/net/timed_io.h"

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <limits>

namespace asio = boost::asio;

namespace {

// A wait for the socket of a TLS stream to be readable or writable: either way the
// same awaitable, without a coroutine of its own.
Task<void> WaitSocket(Stream& stream, bool bRead, boost::system::error_code& ec) {
  // Errors land in ec instead of being thrown, so callers can clear the deadline before they
  // return; ec must outlive the await.
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  return bRead ? stream.async_wait_readable(token) : stream.async_wait_writable(token);
}

constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();
// The most one write call of a longer write hands the socket (Asio's own default).
constexpr size_t kWriteStep = 65536;
// How often a watch checks a wait under way.
constexpr auto kWatchEvery = std::chrono::seconds(1);

int64_t ToNs(TimedIo::Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

}  // namespace

// A rate of 0 becomes 1, since TimeoutMs divides by it.
RateDeadline::RateDeadline(uint32_t dwMinRate, uint32_t dwGraceMs)
    : dwMinRate_(dwMinRate == 0 ? 1 : dwMinRate), dwGraceMs_(dwGraceMs) {}

uint32_t RateDeadline::TimeoutMs(uint32_t dwCapMs) const {
  // With a grace of 5000 ms, a rate of 1000 and 2000 bytes moved, 7000 ms are allowed; after 6500
  // ms of waiting 500 are left, after 7000 the result is 0.
  int64_t allowedMs = dwGraceMs_ + static_cast<int64_t>(cb_ * 1000 / dwMinRate_);
  int64_t waitedMs = std::chrono::duration_cast<std::chrono::milliseconds>(waited_).count();
  int64_t leftMs = allowedMs - waitedMs;
  if (leftMs <= 0) return 0;
  return leftMs < dwCapMs ? static_cast<uint32_t>(leftMs) : dwCapMs;
}

TimedIo::TimedIo(asio::io_context& io)
    : timer_(io), alive_(std::make_shared<int>(0)), deadlineNs_(kNoDeadline) {}

TimedIo::~TimedIo() = default;

// The pointers are not owned: the streams must outlive their use here, or be replaced by another
// Watch. Count also compares with pClient to tell the client's bytes from the origin's.
void TimedIo::Watch(Stream* pClient, Stream* pOrigin) {
  pClient_ = pClient;
  pOrigin_ = pOrigin;
}

void TimedIo::SetDeadline(uint32_t dwTimeoutMs) {
  // Flags left by an earlier wait would make Outcome misread the next cancel. bAborted_ is left
  // alone, which is what makes an abort last.
  bExpired_ = false;
  bInterrupted_ = false;
  const Clock::time_point now = Clock::now();
  Clock::time_point at = now + std::chrono::milliseconds(dwTimeoutMs);
  deadlineNs_ = ToNs(at);
  // With a watch set, the first expiry comes within a second, however far off the deadline is.
  if (pfnWatch_ != nullptr) at = std::min(at, now + kWatchEvery);
  // A later deadline waits for the armed expiry, which re-arms; only an earlier one
  // moves the timer.
  if (!bArmed_ || armedAt_ > at) Arm(at);
}

// The timer is left running: its expiry finds no deadline and does not re-arm. A following
// SetDeadline then often only stores a number, without touching the timer.
void TimedIo::ClearDeadline() { deadlineNs_ = kNoDeadline; }

void TimedIo::Arm(Clock::time_point at) {
  bArmed_ = true;
  armedAt_ = at;
  // Moving the expiry cancels the older wait, but one whose completion is already queued still
  // arrives without an error. Its outdated generation makes OnTimer drop it.
  uint64_t uGeneration = ++uGeneration_;
  timer_.expires_at(at);
  std::weak_ptr<int> alive = alive_;
  timer_.async_wait([this, alive, uGeneration](const boost::system::error_code& ec) {
    // This test must come before any use of this, which may be destroyed by the time the handler
    // runs.
    if (ec || alive.expired()) return;
    OnTimer(uGeneration);
  });
}

void TimedIo::OnTimer(uint64_t uGeneration) {
  if (uGeneration != uGeneration_) return;
  bArmed_ = false;
  int64_t deadline = deadlineNs_.load();
  if (deadline == kNoDeadline) return;
  Clock::time_point at{std::chrono::nanoseconds(deadline)};
  // The watch is asked before the clock, so a wait whose peer went away ends as Stopped even if
  // its deadline has passed too.
  if (pfnWatch_ != nullptr && pfnWatch_(pWatchContext_)) {
    Interrupt();
    return;
  }
  const Clock::time_point now = Clock::now();
  // The deadline was moved later after the timer was armed, or this is a watch's check. Armed for
  // second 10 with the deadline now at 25, it goes on to 25, or to 11 with a watch.
  if (now < at) {
    Arm(pfnWatch_ != nullptr ? std::min(at, now + kWatchEvery) : at);
    return;
  }
  bExpired_ = true;
  CancelWatched();
}

void TimedIo::CancelWatched() {
  if (pClient_ != nullptr) pClient_->Cancel();
  if (pOrigin_ != nullptr) pOrigin_->Cancel();
}

void TimedIo::Interrupt() {
  bInterrupted_ = true;
  CancelWatched();
}

void TimedIo::Abort() {
  bAborted_ = true;
  CancelWatched();
}

IoResult TimedIo::Outcome(const boost::system::error_code& ec, size_t cb) {
  if (!ec) return {IoStatus::Ok, cb, 0};
  if (ec == asio::error::eof) return {IoStatus::Eof, cb, 0};
  if (ec == asio::error::operation_aborted) {
    // A stop wins over a time-out when both flags are set. A cancel with no flag set, made
    // directly on the stream, also counts as Stopped.
    if (bAborted_ || bInterrupted_) return {IoStatus::Stopped, cb, 0};
    if (bExpired_) return {IoStatus::TimedOut, cb, 0};
    return {IoStatus::Stopped, cb, 0};
  }
  if (ec == asio::error::no_buffer_space) return {IoStatus::Failed, cb, ENOBUFS};
  return {IoStatus::Failed, cb, ec.value()};
}

Task<IoResult> TimedIo::Read(Stream& stream, InputBuffer& in, uint32_t dwTimeoutMs) {
  if (bAborted_) co_return IoResult{IoStatus::Stopped, 0, 0};
  // A read into no room would complete with 0 bytes and look like success, so a full buffer is
  // reported as an error.
  if (in.Full()) co_return IoResult{IoStatus::Failed, 0, ENOBUFS};
  if (stream.IsTls()) {
    // TLS on the socket, waiting on the socket for what it needs; what TLS has at hand
    // goes without a wait.
    bool bArmed = false;
    for (;;) {
      auto room = in.FreeRoom();
      size_t cb = 0;
      int iErrno = 0;
      Stream::TlsStep step =
          stream.ReadNow(static_cast<char*>(room.data()), room.size(), &cb, &iErrno);
      if (step == Stream::TlsStep::Done) {
        if (bArmed) ClearDeadline();
        in.Commit(cb);
        Count(stream, &LoopCounters::bytesIn, cb);
        co_return IoResult{IoStatus::Ok, cb, 0};
      }
      if (step == Stream::TlsStep::Eof || step == Stream::TlsStep::Failed) {
        if (bArmed) ClearDeadline();
        co_return step == Stream::TlsStep::Eof ? IoResult{IoStatus::Eof, 0, 0}
                                               : IoResult{IoStatus::Failed, 0, iErrno};
      }
      // Armed at the first step that blocks and not again, so the time-out bounds the whole read
      // even if TLS needs several waits for one record.
      if (!bArmed) {
        SetDeadline(dwTimeoutMs);
        bArmed = true;
      }
      boost::system::error_code ec;
      co_await WaitSocket(stream, step == Stream::TlsStep::WantRead, ec);
      if (ec) {
        ClearDeadline();
        co_return Outcome(ec, 0);
      }
    }
  }
  SetDeadline(dwTimeoutMs);
  boost::system::error_code ec;
  size_t cb =
      co_await stream.async_read_some(in.FreeRoom(), asio::redirect_error(asio::use_awaitable, ec));
  ClearDeadline();
  in.Commit(cb);
  Count(stream, &LoopCounters::bytesIn, cb);
  co_return Outcome(ec, cb);
}

bool TimedIo::WriteAtOnce(Stream& stream, const OutBytes& data, RateDeadline* pRate,
                          IoResult& result) {
  result = IoResult{};
  if (bAborted_) {
    result.status = IoStatus::Stopped;
    return true;
  }
  const size_t cbAll = data.Size();
  if (cbAll == 0) return true;
  int iErrno = 0;
  result.cb = stream.TryWrite(data, &iErrno);
  Count(stream, &LoopCounters::bytesOut, result.cb);
  // Bytes taken at once earn time under the rate but cost none.
  if (pRate != nullptr) pRate->Moved(result.cb, Clock::duration::zero());
  if (result.cb == cbAll) return true;
  if (iErrno != 0 && iErrno != EAGAIN) {
    result.status = IoStatus::Failed;
    result.iErrno = iErrno;
    return true;
  }
  // Not an error but not finished: the caller passes on the bytes after result.cb to WriteWaiting.
  return false;
}

Task<IoResult> TimedIo::Write(Stream& stream, OutBytes data, uint32_t dwTimeoutMs,
                              RateDeadline* pRate, Bound bound) {
  IoResult now;
  if (WriteAtOnce(stream, data, pRate, now)) co_return now;
  IoResult rest = co_await WriteWaiting(stream, data.After(now.cb), dwTimeoutMs, pRate, bound);
  rest.cb += now.cb;
  co_return rest;
}

Task<IoResult> TimedIo::WriteWaiting(Stream& stream, OutBytes rest, uint32_t dwTimeoutMs,
                                     RateDeadline* pRate, Bound bound) {
  // The rest, as the stream takes it. With a rate, or each wait bounded, every bit of
  // progress moves the deadline: a client that keeps the rate is never cut inside one
  // large write.
  if (stream.IsTls()) co_return co_await WriteWaitingTls(stream, rest, dwTimeoutMs, pRate, bound);
  // The caller's time-out is kept as the cap for each later wait, because dwTimeoutMs is
  // overwritten with what the rate leaves now.
  const uint32_t dwCapMs = dwTimeoutMs;
  if (pRate != nullptr) dwTimeoutMs = pRate->TimeoutMs(dwCapMs);
  if (dwTimeoutMs == 0) co_return IoResult{IoStatus::TimedOut, 0, 0};
  SetDeadline(dwTimeoutMs);
  Clock::time_point last = pRate != nullptr ? Clock::now() : Clock::time_point();
  size_t cbCredited = 0;
  boost::system::error_code ec;
  std::array<asio::const_buffer, 3> buffers;
  for (size_t i = 0; i < buffers.size(); ++i)
    buffers[i] = asio::buffer(rest.parts[i].data(), rest.parts[i].size());
  size_t cb = co_await asio::async_write(
      stream, buffers,
      [&](const boost::system::error_code& error, size_t cbDone) -> size_t {
        if (error) return 0;
        // Asio passes the running total, so only the difference is credited: totals of 65536 and
        // then 100000 credit 65536 and then 34464. Crediting the total would count bytes twice and
        // loosen the rate.
        if (pRate != nullptr && cbDone != cbCredited) {
          const Clock::time_point now = Clock::now();
          pRate->Moved(cbDone - cbCredited, now - last);
          last = now;
          cbCredited = cbDone;
          // Once the rate is missed this sets a deadline of 0 ms, and the timer ends the write as
          // TimedOut.
          SetDeadline(pRate->TimeoutMs(dwCapMs));
        } else if (bound == Bound::EachWait && cbDone != cbCredited) {
          cbCredited = cbDone;
          SetDeadline(dwCapMs);
        }
        return kWriteStep;
      },
      asio::redirect_error(asio::use_awaitable, ec));
  ClearDeadline();
  Count(stream, &LoopCounters::bytesOut, cb);
  // Credits what the completion condition has not seen: the last bytes, and the time of a wait
  // that ended in an error.
  if (pRate != nullptr) pRate->Moved(cb - cbCredited, Clock::now() - last);
  co_return Outcome(ec, cb);
}

IoResult TimedIo::WriteFromCall(EventLoop& loop, Stream& stream, OutBytes data,
                                uint32_t dwTimeoutMs) {
  if (bAborted_) return IoResult{IoStatus::Stopped, 0, 0};
  const size_t cbAll = data.Size();
  if (cbAll == 0) return IoResult{};
  size_t cbNow = 0;
  int iErrno = 0;
  // cbNow stays 0 unless the lambda runs, and the loop then writes everything. After a partial
  // write the loop gets only the remainder, so no byte goes out twice.
  if (loop.WhileOnLoop([&] {
        cbNow = stream.TryWrite(data, &iErrno);
        Count(stream, &LoopCounters::bytesOut, cbNow);
      })) {
    if (cbNow == cbAll) return IoResult{IoStatus::Ok, cbAll, 0};
    if (iErrno != 0 && iErrno != EAGAIN) return IoResult{IoStatus::Failed, cbNow, iErrno};
  }
  IoResult rest =
      loop.AwaitFromCall(Write(stream, data.After(cbNow), dwTimeoutMs, nullptr, Bound::EachWait));
  rest.cb += cbNow;
  return rest;
}

Task<IoResult> TimedIo::WaitReadable(Stream& stream, uint32_t dwTimeoutMs) {
  if (bAborted_) co_return IoResult{IoStatus::Stopped, 0, 0};
  // Bytes TLS has already taken from the socket no longer make it readable; waiting for them there
  // could last until the time-out.
  if (stream.TlsPending()) co_return IoResult{};
  SetDeadline(dwTimeoutMs);
  boost::system::error_code ec;
  co_await stream.async_wait_readable(asio::redirect_error(asio::use_awaitable, ec));
  ClearDeadline();
  co_return Outcome(ec, 0);
}

Task<IoResult> TimedIo::Connect(Stream& stream, const asio::ip::tcp::endpoint& endpoint,
                                uint32_t dwTimeoutMs) {
  if (bAborted_) co_return IoResult{IoStatus::Stopped, 0, 0};
  SetDeadline(dwTimeoutMs);
  boost::system::error_code ec;
  co_await stream.Transport().async_connect(endpoint,
                                            asio::redirect_error(asio::use_awaitable, ec));
  ClearDeadline();
  co_return Outcome(ec, 0);
}

Task<IoResult> TimedIo::WriteWaitingTls(Stream& stream, OutBytes rest, uint32_t dwTimeoutMs,
                                        RateDeadline* pRate, Bound bound) {
  const uint32_t dwCapMs = dwTimeoutMs;
  if (pRate != nullptr) dwTimeoutMs = pRate->TimeoutMs(dwCapMs);
  if (dwTimeoutMs == 0) co_return IoResult{IoStatus::TimedOut, 0, 0};
  SetDeadline(dwTimeoutMs);
  IoResult result;
  Clock::duration waited{};
  for (;;) {
    int iErrno = 0;
    size_t cb = stream.TryWrite(rest, &iErrno);
    Count(stream, &LoopCounters::bytesOut, cb);
    result.cb += cb;
    rest = rest.After(cb);
    // Bytes are credited together with the wait that came before them; the first round has waited
    // for nothing.
    if (pRate != nullptr) pRate->Moved(cb, waited);
    waited = {};
    if (rest.Size() == 0) break;
    if (iErrno != EAGAIN) {
      result.status = IoStatus::Failed;
      result.iErrno = iErrno;
      break;
    }
    if (pRate != nullptr) {
      // Only progress renews the deadline. A wakeup that moved no bytes keeps the old one, so a
      // peer cannot stretch the wait with TLS traffic alone.
      if (cb != 0) SetDeadline(pRate->TimeoutMs(dwCapMs));
    } else if (bound == Bound::EachWait && cb != 0) {
      SetDeadline(dwCapMs);
    }
    const Clock::time_point waitStarted = Clock::now();
    boost::system::error_code ec;
    // TLS may have to read before it can write on, so the direction comes from the stream; waiting
    // for writability then would wake at once and spin.
    co_await WaitSocket(stream, stream.TlsWriteWantsRead(), ec);
    waited = Clock::now() - waitStarted;
    if (ec) {
      result.status = Outcome(ec, 0).status;
      break;
    }
  }
  ClearDeadline();
  co_return result;
}

Task<IoResult> TimedIo::Handshake(Stream& stream, uint32_t dwTimeoutMs, std::string& szError) {
  if (bAborted_) co_return IoResult{IoStatus::Stopped, 0, 0};
  SetDeadline(dwTimeoutMs);
  IoResult result;
  for (;;) {
    Stream::TlsStep step = stream.Handshake(szError);
    if (step == Stream::TlsStep::Done) break;
    // The peer's end in mid-handshake counts as a failure too, reported as EPROTO.
    if (step != Stream::TlsStep::WantRead && step != Stream::TlsStep::WantWrite) {
      result.status = IoStatus::Failed;
      result.iErrno = EPROTO;
      break;
    }
    boost::system::error_code ec;
    co_await WaitSocket(stream, step == Stream::TlsStep::WantRead, ec);
    if (ec) {
      result = Outcome(ec, 0);
      // A time-out or stop leaves szError as it was; only a socket error puts its text there.
      if (result.status == IoStatus::Failed) szError = ec.message();
      break;
    }
  }
  ClearDeadline();
  co_return result;
}
