// The listening side of icapd: accepts ICAP connections from the clients it may
// serve, gives each a thread of its own up to the connection limit (closing the
// one silent longest to make room, ICAP 503 when none is silent), and stops cleanly.
// A filter call may block for seconds while a scan runs; with a thread per
// connection no connection waits for another's call.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "host/common/client_access.h"
#include "host/common/filter_module.h"
#include "host/icap/icap_connection.h"
#include "host/icap/icap_options.h"
#include "host/icap/signature_tag.h"
#include "host/icap/silent_connections.h"

class IcapServer {
 public:
  IcapServer(const IcapOptions& options, SignatureTag& tag);
  ~IcapServer();
  IcapServer(const IcapServer&) = delete;
  IcapServer& operator=(const IcapServer&) = delete;

  // Binds and listens on the configured address; false with the reason.
  bool Listen(std::string& szError);
  // "addr:port" as bound (the real port when port 0 was asked for).
  const std::string& BoundAddress() const { return szBound_; }

  // Serves until signalFd reports SIGINT or SIGTERM; then stops accepting, closes
  // idle connections, lets requests in flight finish within the shutdown time-out
  // (a second signal cuts that short) and ends the rest. True when every
  // connection has ended.
  bool Serve(const std::vector<FilterModule>& filters, const std::string& szService, int signalFd);

 private:
  void Accept(int fd);
  void Reject(int fd);
  bool WaitForConnections(uint32_t dwMs, int signalFd);
  void Ended(unsigned& uCount);
  void ConnectionEnded(bool bClosedToMakeRoom);

  const IcapOptions& options_;
  const std::vector<AddressRange> allowed_;
  int listenFd_ = -1;
  std::string szBound_;
  int stopIdlePipe_[2] = {-1, -1};
  int abortPipe_[2] = {-1, -1};
  std::atomic<bool> bStopping_{false};
  IcapShared shared_;
  SilentConnections silent_;

  std::mutex mutex_;
  std::condition_variable ended_;
  unsigned uActive_ = 0;     // connections with a thread of their own
  unsigned uClosing_ = 0;    // of those, closed to make room and not ended yet
  unsigned uRejecting_ = 0;  // threads sending a 503 answer
};
