// Debian's redis-server for tests: a process of its own on a free loopback port and a
// Unix socket in the caller's folder, keeping nothing on disk; stopped, started again on
// the same port and socket, or paused (SIGSTOP) as a test needs. redis-cli asks it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

class TestRedis {
 public:
  // folder must exist and end with "/"; the server starts at once.
  explicit TestRedis(const std::string& folder);
  ~TestRedis();
  TestRedis(const TestRedis&) = delete;
  TestRedis& operator=(const TestRedis&) = delete;

  // True when the server answered a PING; Start again after Stop, same port and socket.
  bool Start();
  bool Ready() const { return bReady_; }
  // SIGTERM, and the wait for its end.
  void Stop();
  // SIGSTOP: connections are still accepted by the kernel, nothing is answered.
  void Pause();
  void Resume();

  uint16_t Port() const { return wPort_; }
  std::string TcpAddress() const { return "127.0.0.1:" + std::to_string(wPort_); }
  const std::string& SocketPath() const { return szSocket_; }
  // redis-cli's output of one command (its arguments), without the last line feed.
  std::string Cli(const std::vector<std::string>& command) const;

 private:
  std::string szFolder_;
  std::string szSocket_;
  uint16_t wPort_ = 0;
  bool bReady_ = false;
  ChildProcess child_;
};
