/*
 * Runs one redis-server child and queries it through redis-cli on the Unix socket. Port and socket
 * path are fixed at construction, so Start after Stop reuses them.
 */
#include "tests/support/test_redis.h"

#include <signal.h>

#include <chrono>
#include <thread>

#include "tests/support/free_port.h"

TestRedis::TestRedis(const std::string& folder)
    : szFolder_(folder), szSocket_(folder + "redis.sock"), wPort_(FreeLoopbackPort()) {
  Start();
}

TestRedis::~TestRedis() {
  // SIGTERM stays pending in a paused server until SIGCONT, so Resume comes first.
  Resume();
  Stop();
}

bool TestRedis::Start() {
  bReady_ = false;
  if (!child_.Start(
          {"redis-server", "--port", std::to_string(wPort_), "--bind", "127.0.0.1", "--unixsocket",
           szSocket_, "--unixsocketperm", "700", "--save", "", "--appendonly", "no", "--dir",
           szFolder_, "--daemonize", "no", "--loglevel", "warning"},
          {}, szFolder_ + "redis.out", szFolder_ + "redis.log")) {
    return false;
  }
  // Up to 500 tries with 10 ms pauses, about 5 s plus redis-cli's own time; a server that exits
  // ends the loop early.
  for (int i = 0; i < 500 && child_.Running(); i++) {
    if (Cli({"PING"}) == "PONG") return bReady_ = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void TestRedis::Stop() {
  child_.Signal(SIGTERM);
  child_.Wait(10000);
  bReady_ = false;
}

void TestRedis::Pause() { child_.Signal(SIGSTOP); }

void TestRedis::Resume() { child_.Signal(SIGCONT); }

std::string TestRedis::Cli(const std::vector<std::string>& command) const {
  std::vector<std::string> argv = {"redis-cli", "-s", szSocket_, "--raw"};
  argv.insert(argv.end(), command.begin(), command.end());
  // The exit code is not passed on; Start judges by the text alone.
  CommandResult result = RunCommand(argv, {}, 10000);
  while (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
  return result.out;
}
