// Debian's nginx as an origin server for tests: its own prefix folder, a free
// loopback port, one process in the foreground, an access log to count requests;
// optionally the same files over HTTPS, one port per leaf of the test PKI.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

class NginxOrigin {
 public:
  ~NginxOrigin();
  // Serves the files of root; folder holds nginx's configuration and logs. Each of
  // tlsLeaves (a leaf of the test PKI: "origin", "wrong-name", "expired",
  // "self-signed") gets a TLS port of its own that presents that certificate.
  bool Start(const std::string& root, const std::string& folder,
             const std::vector<std::string>& tlsLeaves = {});
  void Stop();
  // Before Start: an origin a benchmark's load cannot outrun (two processes, thousands
  // of connections, no access log, so no RequestsFor).
  void ForLoad() { bForLoad_ = true; }
  uint16_t Port() const { return wPort_; }
  std::string Url(const std::string& path) const;
  uint16_t TlsPort(const std::string& leaf) const;
  // https://host:port/path on the leaf's port; clients reach host at 127.0.0.1
  // (curl --resolve, a hosts file).
  std::string TlsUrl(const std::string& leaf, const std::string& host,
                     const std::string& path) const;
  // How many requests the access log holds for path.
  int RequestsFor(const std::string& path) const;

 private:
  ChildProcess child_;
  std::string szFolder_;
  uint16_t wPort_ = 0;
  std::map<std::string, uint16_t> tlsPorts_;
  bool bForLoad_ = false;
};
