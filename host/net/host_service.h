// What a host program does as a service beside its front door: its log's place and
// prefixes, the stats endpoint, and the service monitor (readiness, SIGHUP), from the
// service options; and the checks of those options for --check.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/common/counters.h"
#include "host/common/filter_module.h"
#include "host/common/host_check.h"
#include "host/common/service_options.h"
#include "host/net/event_loop.h"
#include "host/net/service_monitor.h"
#include "host/net/stats_listener.h"

// Its objects live on the first loop: it goes before the loops do.
class HostService {
 public:
  explicit HostService(const ServiceOptions& options) : options_(options) {}

  // The log file and the priority prefixes; false with the reason.
  static bool SetUpLog(const ServiceOptions& options, std::string& szError);
  // Listens on the stats address when one is asked for; false with the reason.
  bool Listen(std::string& szError);
  // Starts the monitor and the stats endpoint on the first loop. hangUpFd is taken over.
  void Start(EventLoops& loops, const std::vector<FilterModule>& filters, Counters& counters,
             int hangUpFd);

 private:
  const ServiceOptions& options_;
  std::unique_ptr<StatsListener> pStats_;
  std::unique_ptr<ServiceMonitor> pMonitor_;
};

// Whether the program could listen on the address (bound and closed again); a problem
// otherwise: in use, not allowed, no such address.
void CheckListenAddress(const std::string& szOption, const std::string& szHost, uint16_t wPort,
                        HostCheck& check);
// The service options' values and problems.
void CheckServiceOptions(const ServiceOptions& options, HostCheck& check);
// "127.0.0.1/32, ::1/128" of ranges; "loopback only" for none.
std::string RangesText(const std::vector<AddressRange>& ranges);
