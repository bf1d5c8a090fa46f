/*
 * Reports a host's state to systemd and to its stats endpoint, and carries out SIGHUP, all on one
 * event loop. Start posts the set-up to the loop, where two coroutines then run: one polls the
 * filters' figures on a timer, the other waits on the signalfd. They share szStatus_, the status
 * text last recorded, which a reload sends again when it ends. Answer reads the figures afresh for
 * each request that needs them.
 */
#include "host/net/service_monitor.h"

#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "host/common/filter_figures.h"
#include "host/common/host_log.h"

namespace asio = boost::asio;

namespace {

// How often readiness is looked at until it comes, and the status after that.
constexpr auto kReadyPoll = std::chrono::milliseconds(100);
constexpr auto kStatusPoll = std::chrono::seconds(5);
// After this long without readiness the log says what is awaited.
constexpr int kPollsBeforeWaitingNote = 100;

}  // namespace

ServiceMonitor::ServiceMonitor(const std::vector<FilterModule>& filters, Counters& counters,
                               int hangUpFd)
    : filters_(filters), counters_(counters), hangUpFd_(hangUpFd) {}

// Closes the descriptor itself only if the function posted by Start has not handed it to pHangUp_,
// which otherwise closes it.
ServiceMonitor::~ServiceMonitor() {
  pTimer_.reset();
  pHangUp_.reset();
  if (hangUpFd_ >= 0) close(hangUpFd_);
}

void ServiceMonitor::Start(EventLoop& loop) {
  pLoop_ = &loop;
  loop.Add(this);
  loop.Post([this] {
    pTimer_ = std::make_unique<asio::steady_timer>(pLoop_->Io());
    asio::co_spawn(pLoop_->Io(), WatchReadiness(), asio::detached);
    if (hangUpFd_ >= 0) {
      pHangUp_ = std::make_unique<asio::posix::stream_descriptor>(pLoop_->Io(), hangUpFd_);
      // The stream descriptor owns it from here on; keeping the number would make the destructor
      // close it a second time.
      hangUpFd_ = -1;
      asio::co_spawn(pLoop_->Io(), WatchHangUp(), asio::detached);
    }
  });
}

// Cancelling completes the pending waits with an error, on which both coroutines return. Either
// pointer may still be null when the stop comes before the posted set-up or no signalfd was given.
void ServiceMonitor::OnStop(bool) {
  boost::system::error_code ec;
  if (pTimer_) pTimer_->cancel();
  if (pHangUp_) pHangUp_->cancel(ec);
}

Task<void> ServiceMonitor::WatchReadiness() {
  int iPolls = 0;
  for (;;) {
    const std::vector<FilterFigures> figures = ReadFilterFigures(filters_);
    std::string szStatus = FiguresStatus(figures);
    if (!bReady_ && FiguresReady(figures)) {
      bReady_ = true;
      szStatus_ = szStatus;
      HostLog("ready%s%s", szStatus.empty() ? "" : ": ", szStatus.c_str());
      sd_notify(0, ("READY=1\nSTATUS=" + (szStatus.empty() ? "ready" : szStatus)).c_str());
    } else if (!bReady_ && ++iPolls == kPollsBeforeWaitingNote) {
      HostLog("warning: not ready after %d s: %s", kPollsBeforeWaitingNote / 10, szStatus.c_str());
    } else if (szStatus != szStatus_) {
      szStatus_ = szStatus;
      if (!szStatus.empty()) sd_notify(0, ("STATUS=" + szStatus).c_str());
    }
    pTimer_->expires_after(
        bReady_ ? std::chrono::duration_cast<std::chrono::milliseconds>(kStatusPoll) : kReadyPoll);
    boost::system::error_code ec;
    co_await pTimer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

Task<void> ServiceMonitor::WatchHangUp() {
  for (;;) {
    boost::system::error_code ec;
    co_await pHangUp_->async_wait(asio::posix::stream_descriptor::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    signalfd_siginfo info{};
    bool bAny = false;
    while (read(pHangUp_->native_handle(), &info, sizeof info) == sizeof info) bAny = true;
    if (bAny) co_await HangUp();
  }
}

// WatchHangUp awaits this before it waits for the next signal, so two reloads never overlap. A log
// file that cannot be opened is reported and the filters are reloaded all the same.
Task<void> ServiceMonitor::HangUp() {
  std::string szError;
  if (!ReopenHostLog(szError))
    HostLogError("SIGHUP: cannot open the log file again: %s", szError.c_str());
  // systemd takes the service to be reloading until it gets the READY=1 sent at the end.
  sd_notify(0, "RELOADING=1");
  unsigned uReloaded = 0;
  for (const FilterModule& filter : filters_) {
    if (filter.pfnReloadConfiguration == nullptr) continue;
    // A filter that refuses Enter is passed over; one that accepts it is held until Leave, after
    // the blocking call has returned.
    if (!filter.pCalls->Enter()) continue;
    // The reload reads files: it may block, so the loop serves on meanwhile.
    bool bOk = false;
    // Captures bOk by reference, which holds because this coroutine's frame stays alive while the
    // call is awaited.
    auto call = [&] { bOk = filter.pfnReloadConfiguration() != FALSE; };
    co_await pLoop_->RunBlocking(call);
    filter.pCalls->Leave();
    if (bOk) {
      ++uReloaded;
    } else {
      HostLogError("SIGHUP: filter %s did not reload its configuration", filter.szPath.c_str());
    }
  }
  HostLog("SIGHUP received: log reopened, configuration of %u filters reloaded", uReloaded);
  sd_notify(0, ("READY=1" + (szStatus_.empty() ? std::string() : "\nSTATUS=" + szStatus_)).c_str());
}

// A path that matches neither name keeps the 404 that StatsAnswer starts with.
StatsAnswer ServiceMonitor::Answer(std::string_view path) const {
  StatsAnswer answer;
  if (path == "/metrics") {
    answer.uStatus = 200;
    answer.szContentType = "text/plain; version=0.0.4; charset=utf-8";
    AppendPrometheusText(answer.body, counters_.FrontDoor(), counters_.Read());
    AppendFiguresPrometheusText(answer.body, ReadFilterFigures(filters_));
    return answer;
  }
  if (path == "/healthz") {
    const std::vector<FilterFigures> figures = ReadFilterFigures(filters_);
    // Readiness is asked first, so a host still starting is reported as starting, not as
    // unhealthy; both give 503.
    if (!FiguresReady(figures)) {
      answer.uStatus = 503;
      answer.body = "starting: " + FiguresStatus(figures) + "\n";
    } else if (!FiguresHealthy(figures)) {
      answer.uStatus = 503;
      answer.body = "unhealthy: " + FiguresStatus(figures) + "\n";
    } else {
      answer.uStatus = 200;
      answer.body = "ok" + (figures.empty() ? std::string() : ": " + FiguresStatus(figures)) + "\n";
    }
    return answer;
  }
  answer.body = "Not found; try /metrics or /healthz\n";
  return answer;
}
