#include "host/proxy/tunnel.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>

namespace asio = boost::asio;

namespace {

constexpr size_t kTunnelBuffer = 64 * 1024;

struct TunnelState {
  TimedIo& io;
  uint32_t dwIdleTimeoutMs;
  bool bEnded = false;  // a side failed: the whole tunnel ends
};

// Moves what one side sends to the other until it closes; its end is passed on.
Task<void> Pump(TunnelState& state, Stream& from, Stream& to, uint64_t& cbMoved) {
  auto pBuffer = std::make_unique_for_overwrite<char[]>(kTunnelBuffer);
  boost::system::error_code ec;
  while (!state.bEnded && !state.io.Aborted()) {
    state.io.SetDeadline(state.dwIdleTimeoutMs);
    size_t cb = co_await from.async_read_some(asio::buffer(pBuffer.get(), kTunnelBuffer),
                                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) {
      // Pass the end on, so that the other side sees it too.
      to.ShutdownSend();
      co_return;
    }
    if (!ec && !state.bEnded) {
      state.io.SetDeadline(state.dwIdleTimeoutMs);
      cb = co_await asio::async_write(to, asio::buffer(pBuffer.get(), cb),
                                      asio::redirect_error(asio::use_awaitable, ec));
      cbMoved += cb;
    }
    if (ec || state.bEnded) break;
  }
  // A reset, a failed write, the time-out or a stop ends both directions.
  if (!state.bEnded) {
    state.bEnded = true;
    state.io.Interrupt();
  }
}

}  // namespace

Task<TunnelOutcome> RelayTunnel(TimedIo& io, Stream& client, Stream& origin,
                                std::string_view pending, uint32_t dwIdleTimeoutMs) {
  TunnelOutcome outcome;
  if (!pending.empty()) {
    IoResult put = co_await io.Write(origin, pending, dwIdleTimeoutMs);
    outcome.cbToOrigin += put.cb;
    if (put.status != IoStatus::Ok) co_return outcome;
  }
  TunnelState state{io, dwIdleTimeoutMs};
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer downEnded(executor, asio::steady_timer::time_point::max());
  bool bDownEnded = false;
  asio::co_spawn(executor, Pump(state, origin, client, outcome.cbToClient),
                 [&](std::exception_ptr) {
                   bDownEnded = true;
                   downEnded.cancel();
                 });
  co_await Pump(state, client, origin, outcome.cbToOrigin);
  if (!bDownEnded) {
    boost::system::error_code ec;
    co_await downEnded.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  io.ClearDeadline();
  outcome.bTimedOut = io.Expired();
  co_return outcome;
}
