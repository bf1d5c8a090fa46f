// The command line of webproxy: where it listens, which filter modules it loads,
// how many connections it serves at once and its time-outs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/common/client_access.h"
#include "host/common/option_values.h"
#include "host/common/service_options.h"

struct ProxyOptions {
  std::string szListenHost = "127.0.0.1";
  uint16_t wListenPort = 8080;
  std::vector<std::string> filterModules;   // in the order given
  uint32_t dwMaxConnections = 0;            // 0: kConnectionsPerLoop per event loop
  uint32_t dwMaxConnectionsPerClient = 64;  // from one client address
  uint32_t dwClientTimeoutMs = 60000;       // a client's request or its reading of the response
  uint32_t dwIdleTimeoutMs = 15000;         // a kept-alive client connection between requests
  uint32_t dwHeadTimeoutMs = 10000;         // a whole head, from the accept or its first byte
  uint32_t dwFirstByteTimeoutMs = 10000;    // a new connection's first byte, from the accept
  uint32_t dwMinRate = 1024;                // bytes/s a request body or a reading client keeps up
  uint32_t dwConnectTimeoutMs = 10000;      // connecting to an origin
  uint32_t dwOriginTimeoutMs = 60000;       // each wait for an origin's response bytes
  uint32_t dwTunnelTimeoutMs = 300000;      // a CONNECT tunnel without traffic
  uint32_t dwShutdownTimeoutMs = 10000;     // requests in flight at a stop
  uint32_t dwOriginIdleTimeoutMs = 15000;   // a kept origin connection without a request
  uint32_t dwLoops = 0;                     // event loops; 0: one per core
  bool bQuiet = false;                      // no line per request
  std::vector<AddressRange> allowed;        // who may use the proxy; empty: loopback only
  std::vector<uint16_t> connectPorts = {443};  // the ports a CONNECT may reach
  ServiceOptions service;                      // stats endpoint, log, check
  // TLS interception: on with a CA certificate and key.
  std::string szTlsCaCert;
  std::string szTlsCaKey;
  std::string szTlsBypass;                       // hosts tunnelled blind
  std::string szTlsOriginCa = "/etc/ssl/certs";  // the origins' trust store
  uint32_t dwTlsLeafDays = 30;
  bool Intercepts() const { return !szTlsCaCert.empty(); }
};

struct OptionsResult {
  OptionsAction action = OptionsAction::Run;
  ProxyOptions options;
  std::string szError;
};

OptionsResult ParseOptions(const std::vector<std::string>& args);

std::string UsageText();
