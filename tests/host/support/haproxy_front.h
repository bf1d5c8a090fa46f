// Debian's HAProxy in front of several proxies, as a site runs it: TCP mode, each new
// client connection to the next server in turn (roundrobin), on a free loopback port.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

class HaproxyFront {
 public:
  ~HaproxyFront();
  // folder holds the configuration and the log; servers are loopback ports.
  bool Start(const std::string& folder, const std::vector<uint16_t>& servers);
  void Stop();
  uint16_t Port() const { return wPort_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(wPort_); }

 private:
  ChildProcess child_;
  uint16_t wPort_ = 0;
};
