// The command line of icapd: where it listens, whom it serves, which filter modules
// it loads, how many connections it serves at once, its time-outs and what its OPTIONS answer
// tells ICAP clients.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/common/client_access.h"
#include "host/common/option_values.h"
#include "host/common/service_options.h"

struct IcapOptions {
  std::string szListenHost = "127.0.0.1";
  uint16_t wListenPort = 1344;
  std::vector<std::string> filterModules;        // in the order given
  std::vector<AddressRange> allowed;             // the ICAP clients served; empty: loopback only
  uint32_t dwMaxConnections = 0;                 // 0: kConnectionsPerLoop per event loop
  uint32_t dwClientTimeoutMs = 60000;            // each wait for a client's bytes inside a message,
                                                 // or for it to take the service's
  uint32_t dwIdleTimeoutMs = 300000;             // a kept connection between requests
  uint32_t dwShutdownTimeoutMs = 10000;          // requests in flight at a stop
  uint32_t dwPreview = 1024;                     // the preview size offered to clients
  uint32_t dwOptionsTtlSeconds = 600;            // how long a client may keep the OPTIONS answer
  std::string szSignatures = "/var/lib/clamav";  // the database folder the ISTag follows
  bool bQuiet = false;                           // no line per request
  ServiceOptions service;                        // stats endpoint, log, check
};

// The smallest preview offered: the filters decide from the response head and the
// first body bytes, so a preview of this size lets them decide there.
inline constexpr uint32_t kMinPreview = 1024;
// The largest preview a client may send (a larger one is refused with 400).
inline constexpr uint32_t kMaxPreview = 1024 * 1024;

struct IcapOptionsResult {
  OptionsAction action = OptionsAction::Run;
  IcapOptions options;
  std::string szError;
};

IcapOptionsResult ParseIcapOptions(const std::vector<std::string>& args);

std::string IcapUsageText();
