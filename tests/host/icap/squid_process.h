// Debian's Squid as a child process of a test: a configuration of its own written
// by scripts/make-squid-conf.sh in the test's folder, a free loopback port, its
// logs beside it; stopped with SIGTERM, killed when the test ends.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "tests/support/child_process.h"

// The Squid built with OpenSSL that scripts/install-squid-openssl.sh unpacks (it can
// bump HTTPS), and its certificate helper.
constexpr char kSquidOpenSslProgram[] = SQUID_OPENSSL_DIR "/usr/sbin/squid";
constexpr char kSquidOpenSslCertgen[] = SQUID_OPENSSL_DIR "/usr/lib/squid/security_file_certgen";

class SquidProcess {
 public:
  explicit SquidProcess(std::string program = "/usr/sbin/squid") : szProgram_(std::move(program)) {}
  // folder: Squid's own (made here); icapUrl: the ICAP service, or "none"; env:
  // for the script (SQUID_FAKE_AUTH, SQUID_BUMP_...). True once Squid takes
  // connections.
  bool Start(const std::string& folder, const std::string& icapUrl,
             const std::map<std::string, std::string>& env = {});
  uint16_t Port() const { return wPort_; }
  std::string ProxyUrl() const { return "http://127.0.0.1:" + std::to_string(wPort_); }
  // SIGTERM, then the exit code (-1 when it did not end within timeoutMs).
  int Stop(int timeoutMs = 15000);
  bool Running() { return child_.Running(); }
  pid_t Pid() const { return child_.Pid(); }
  std::string CacheLog() const;
  std::string AccessLog() const;
  // The bytes in the first delay pool's bucket, from Squid's cache manager ("" when
  // it has none).
  std::string DelayPoolLevel() const;

 private:
  ChildProcess child_;
  std::string szProgram_;
  std::string szFolder_;
  uint16_t wPort_ = 0;
};
