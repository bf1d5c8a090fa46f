// A host's dealings with its service manager and its operators, on one event loop:
// READY=1 once every filter's engine is ready (polled from a timer, never blocking the
// loop) and STATUS= lines as the engines change; SIGHUP, which reopens the log file and
// has each filter with the export reload its configuration; and the answers of the
// stats endpoint (/metrics, /healthz).
#pragma once

// clang-format off
#include "host/net/task.h"  // first: it brings Asio's awaitable
// clang-format on
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/common/counters.h"
#include "host/common/filter_module.h"
#include "host/net/event_loop.h"
#include "host/net/stats_listener.h"

class ServiceMonitor final : public LoopMember {
 public:
  // hangUpFd: the SIGHUP signalfd (non-blocking), taken over; -1: none.
  ServiceMonitor(const std::vector<FilterModule>& filters, Counters& counters, int hangUpFd);
  ~ServiceMonitor() override;
  ServiceMonitor(const ServiceMonitor&) = delete;
  ServiceMonitor& operator=(const ServiceMonitor&) = delete;

  void Start(EventLoop& loop);
  // LoopMember: the timer and the signal watch end.
  void OnStop(bool bAbort) override;

  // On the loop: the stats endpoint's answer for a path.
  StatsAnswer Answer(std::string_view path) const;

 private:
  Task<void> WatchReadiness();
  Task<void> WatchHangUp();
  // Reopens the log and reloads each filter's configuration.
  Task<void> HangUp();

  const std::vector<FilterModule>& filters_;
  Counters& counters_;
  EventLoop* pLoop_ = nullptr;
  std::unique_ptr<boost::asio::steady_timer> pTimer_;
  std::unique_ptr<boost::asio::posix::stream_descriptor> pHangUp_;
  int hangUpFd_;
  bool bReady_ = false;
  std::string szStatus_;
};
