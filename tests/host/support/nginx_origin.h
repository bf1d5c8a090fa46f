// Debian's nginx as an origin server for tests: its own prefix folder, a free
// loopback port, one process in the foreground, an access log to count requests.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/child_process.h"

class NginxOrigin {
 public:
  ~NginxOrigin();
  // Serves the files of root; folder holds nginx's configuration and logs.
  bool Start(const std::string& root, const std::string& folder);
  void Stop();
  uint16_t Port() const { return wPort_; }
  std::string Url(const std::string& path) const;
  // How many requests the access log holds for path.
  int RequestsFor(const std::string& path) const;

 private:
  ChildProcess child_;
  std::string szFolder_;
  uint16_t wPort_ = 0;
};
