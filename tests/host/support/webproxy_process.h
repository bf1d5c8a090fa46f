// webproxy (or another host program that logs "listening on ADDR:PORT", such as
// icapd) as a child process on a free loopback port, and curl through it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

class WebProxyProcess {
 public:
  // args: options after --listen 127.0.0.1:0; the log goes to logPath.
  bool Start(const std::vector<std::string>& args, const std::string& logPath,
             const std::map<std::string, std::string>& env = {},
             const std::string& program = WEBPROXY_PATH);
  uint16_t Port() const { return wPort_; }
  std::string ProxyUrl() const { return "http://127.0.0.1:" + std::to_string(wPort_); }
  std::string Log() const;
  // SIGTERM, then the exit code (-1 when it did not end within timeoutMs).
  int Stop(int timeoutMs = 30000);
  bool Running() { return child_.Running(); }
  ChildProcess& Child() { return child_; }

 private:
  ChildProcess child_;
  std::string szLogPath_;
  uint16_t wPort_ = 0;
};

struct CurlResult {
  int iStatus = 0;  // HTTP status, 0 when curl got none
  int iExit = -1;   // curl's exit code
  std::string body;
  std::string err;
  int iConnects = 0;  // new connections curl opened
};

// curl -x PROXY URL... (each URL's body appended); extra: more curl options.
CurlResult CurlThrough(const std::string& proxyUrl, const std::vector<std::string>& urls,
                       const std::vector<std::string>& extra = {});
