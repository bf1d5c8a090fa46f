/*
 * Runs Squid for one test: Start has a script write the configuration, launches the program and
 * polls the port until a connection succeeds. The folder and port it stores are what the log
 * readers and the cache manager query work from, so they need a Start before them. Stop signals
 * the child and returns what waiting for it gave.
 */
#include "tests/host/icap/squid_process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/host/support/raw_client.h"
#include "tests/host/support/test_origin.h"
#include "tests/support/test_files.h"

bool SquidProcess::Start(const std::string& folder, const std::string& icapUrl,
                         const std::map<std::string, std::string>& env) {
  szFolder_ = folder;
  // A free port: taken from the system, then handed to Squid.
  int fd = ListenOnLoopback(wPort_);
  if (fd < 0) return false;
  // Closed before the launch, because Squid has to bind the port itself.
  close(fd);
  // Squid drops root for its own user, which must reach the folder through its parent.
  if (geteuid() == 0) {
    std::string parent = std::filesystem::path(folder).parent_path().string();
    struct stat st {};
    // 07777 strips the file type bits and 0111 adds search permission for everyone: 0700 becomes
    // 0711.
    if (stat(parent.c_str(), &st) == 0) chmod(parent.c_str(), (st.st_mode & 07777) | 0111);
  }
  CommandResult made =
      RunCommand({"bash", std::string(PROJECT_SOURCE_DIR) + "/scripts/make-squid-conf.sh", folder,
                  std::to_string(wPort_), icapUrl},
                 env);
  if (made.exitCode != 0) return false;
  // -N keeps Squid in the foreground, so the child being watched and signalled is Squid itself.
  if (!child_.Start({szProgram_, "-N", "-f", folder + "/squid.conf"}, {}, folder + "/stdout.log",
                    folder + "/stderr.log"))
    return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (RawClient(wPort_).Connected()) return true;
    // A Squid that has exited ends the wait early instead of using up the 30 s.
    if (!child_.Running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int SquidProcess::Stop(int timeoutMs) {
  child_.Signal(SIGTERM);
  return child_.Wait(timeoutMs);
}

std::string SquidProcess::CacheLog() const { return ReadWholeFile(szFolder_ + "/cache.log"); }

std::string SquidProcess::AccessLog() const { return ReadWholeFile(szFolder_ + "/access.log"); }

std::string SquidProcess::DelayPoolLevel() const {
  CommandResult page = RunCommand(
      {"curl", "-s", "--max-time", "10", ProxyUrl() + "/squid-internal-mgr/delay"}, {}, 15000);
  const std::string what = "Current: ";
  size_t at = page.out.find(what);
  if (at == std::string::npos) return "";
  at += what.size();
  return page.out.substr(at, page.out.find_first_not_of("-0123456789", at) - at);
}
