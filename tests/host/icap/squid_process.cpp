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
  close(fd);
  // Squid drops root for its own user, which must reach the folder through its parent.
  if (geteuid() == 0) {
    std::string parent = std::filesystem::path(folder).parent_path().string();
    struct stat st {};
    if (stat(parent.c_str(), &st) == 0) chmod(parent.c_str(), (st.st_mode & 07777) | 0111);
  }
  CommandResult made =
      RunCommand({"bash", std::string(PROJECT_SOURCE_DIR) + "/scripts/make-squid-conf.sh", folder,
                  std::to_string(wPort_), icapUrl},
                 env);
  if (made.exitCode != 0) return false;
  if (!child_.Start({"/usr/sbin/squid", "-N", "-f", folder + "/squid.conf"}, {},
                    folder + "/stdout.log", folder + "/stderr.log"))
    return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (RawClient(wPort_).Connected()) {
      // With a delay pool (see make-squid-conf.sh), Squid 5.7 holds back the body
      // of an answer it got at REQMOD (a page of the service's own) until the
      // client gives up when it comes before the pool's first tick, a second after
      // the start: the tests begin after it.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      return true;
    }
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
