// The listening side of the host: accepts client connections, gives each a thread
// of its own up to the connection limit (503 beyond it), and stops cleanly.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "host/proxy/client_connection.h"
#include "host/proxy/filter_module.h"
#include "host/proxy/options.h"

class ProxyServer {
 public:
  explicit ProxyServer(const ProxyOptions& options);
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  // Binds and listens on the configured address; false with the reason.
  bool Listen(std::string& szError);
  // "addr:port" as bound (the real port when port 0 was asked for).
  std::string BoundAddress() const { return szBound_; }

  // Serves until signalFd reports SIGINT or SIGTERM; then stops accepting, lets
  // requests in flight finish within the shutdown time-out (a second signal cuts
  // that short), ends the rest. True when every connection has ended.
  bool Serve(const std::vector<FilterModule>& filters, int signalFd);

 private:
  void Accept(int fd);
  void Reject(int fd);
  bool WaitForConnections(uint32_t dwMs, int signalFd);

  const ProxyOptions& options_;
  int listenFd_ = -1;
  std::string szBound_;
  int stopIdlePipe_[2] = {-1, -1};
  int abortPipe_[2] = {-1, -1};
  std::atomic<bool> bStopping_{false};
  ProxyShared shared_;

  std::mutex mutex_;
  std::condition_variable ended_;
  unsigned uActive_ = 0;     // connections with a thread of their own
  unsigned uRejecting_ = 0;  // threads sending a 503 page
};
