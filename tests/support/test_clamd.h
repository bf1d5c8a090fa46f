// A private clamd for tests and benchmarks, started by scripts/start-test-clamd.sh in
// a folder of the caller's and stopped when the object goes (or, should the process
// die, by the script's watchdog). Its folder's "clamav/" subfolder holds a clamdscan
// that talks to this daemon only: the filter's ClamAVDirectory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// The repository's top folder (where scripts/ lies).
std::string ProjectSourceDir();

// The public anti-virus test file (68 bytes), made by scripts/make-test-signatures.sh.
std::string EicarBytes();

// Beside its socket: a TCP port of 127.0.0.1 (0: none), and clamd's StreamMaxLength
// ("1M"; empty: clamd's default).
struct TestClamdOptions {
  uint16_t wTcpPort = 0;
  std::string szStreamMaxLength;
};

class TestClamd {
 public:
  // folder must exist and end with "/".
  explicit TestClamd(const std::string& folder, const TestClamdOptions& options = {});
  ~TestClamd();
  TestClamd(const TestClamd&) = delete;
  TestClamd& operator=(const TestClamd&) = delete;

  // True when the daemon answered; otherwise Error() says why.
  bool Ready() const { return ready_; }
  const std::string& Error() const { return error_; }
  // "<folder>clamav/", with the trailing "/".
  const std::string& ScannerDirectory() const { return scannerDirectory_; }
  std::string ScannerPath() const { return scannerDirectory_ + "clamdscan"; }
  // The signature database the daemon loaded.
  std::string DatabaseDirectory() const { return folder_ + "db"; }
  std::string SocketPath() const { return folder_ + "clamd.sock"; }
  // The daemon's process (to stop or kill it), 0 when it is not known.
  pid_t Pid() const;

 private:
  std::string folder_;
  std::string scannerDirectory_;
  std::string error_;
  bool ready_ = false;
};
