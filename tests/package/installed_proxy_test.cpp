// The installed webproxy, started as the service user with the package's defaults
// (pointed at the test signatures) as the service would start it: readiness on
// NOTIFY_SOCKET, a clean download, a refusal, and the log rotation of the package.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/host/support/nginx_origin.h"
#include "tests/host/support/webproxy_process.h"
#include "tests/package/package_root.h"

namespace {

// A datagram socket where a service manager hears its services' notifications.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             chmod(path.c_str(), 0666) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  bool Bound() const { return bound_; }
  // The next notification, or "" when none came within ms.
  std::string Receive(int ms) {
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, ms) != 1) return "";
    char message[4096];
    const ssize_t n = recv(fd_, message, sizeof message, 0);
    return n > 0 ? std::string(message, static_cast<size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

class InstalledProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!MayInstall()) GTEST_SKIP() << "installing into a root needs root";
    chmod(dir_.Path().c_str(), 0755);
    CommandResult install = root_.Install();
    ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
    uid_ = root_.AccountField(3);
    ASSERT_FALSE(uid_.empty());

    const std::string scripts = std::string(PROJECT_SOURCE_DIR) + "/scripts/";
    CommandResult signatures = RunCommand({"bash", scripts + "make-test-signatures.sh", Db()},
                                          {{"EICAR_OUT", dir_.File("eicar.com")}});
    ASSERT_EQ(signatures.exitCode, 0) << signatures.err;
    ASSERT_EQ(root_
                  .Reg({"add", "HKLM\\SOFTWARE\\Brindlecote\\Torvane", "/v", "ClamAVDBDirectory",
                        "/d", Db(), "/f"})
                  .exitCode,
              0);
    CommandResult files = RunCommand(
        {"python3", scripts + "make-demo-files.py", dir_.File("www"), dir_.File("eicar.com")});
    ASSERT_EQ(files.exitCode, 0) << files.err;
    ASSERT_TRUE(nginx_.Start(dir_.File("www"), dir_.File("nginx")));

    // The service's user and group, as systemd's User= and Group= give them.
    WriteWholeFile(dir_.File("as-service-user"),
                   "#!/bin/sh\nexec setpriv --reuid=" + uid_ + " --regid=" + root_.AccountField(4) +
                       " --clear-groups " + root_.At("/usr/sbin/webproxy") + " \"$@\"\n");
    chmod(dir_.File("as-service-user").c_str(), 0755);
  }
  void TearDown() override {
    if (proxy_.Running()) proxy_.Stop();
    nginx_.Stop();
  }

  std::string Db() const { return dir_.File("db"); }
  std::string Log() const { return root_.At("/var/log/torvane/Torvane.log"); }
  bool StartProxy(const std::string& notifySocket) {
    return proxy_.Start({}, dir_.File("proxy.log"),
                        {{"TORVANE_REGISTRY", root_.At("/var/lib/torvane/registry.reg")},
                         {"NOTIFY_SOCKET", notifySocket}},
                        dir_.File("as-service-user"));
  }
  // Waits until the filter's log holds text (the filter writes it about once a second).
  bool WaitForLog(const std::string& text, int ms = 20000) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      if (ReadWholeFile(Log()).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Starts the proxy and waits for its engine: until then downloads pass unscanned.
  void StartWithEngine() {
    ASSERT_TRUE(StartProxy("")) << proxy_.Log();
    ASSERT_TRUE(WaitForLog("WorkingThread: ClamAV engine loading in:")) << ReadWholeFile(Log());
  }

  TempDir dir_;
  PackageRoot root_;
  NginxOrigin nginx_;
  WebProxyProcess proxy_;
  std::string uid_;
};

TEST_F(InstalledProxy, RunsAsTheServiceUserAndRefusesEicar) {
  NotifySocket notify(dir_.File("notify"));
  ASSERT_TRUE(notify.Bound());
  ASSERT_TRUE(StartProxy(dir_.File("notify"))) << proxy_.Log();
  EXPECT_EQ(notify.Receive(20000), "READY=1");

  const std::string status =
      ReadWholeFile("/proc/" + std::to_string(proxy_.Child().Pid()) + "/status");
  EXPECT_NE(status.find("\nUid:\t" + uid_ + "\t" + uid_ + "\t" + uid_ + "\t" + uid_ + "\n"),
            std::string::npos)
      << status;
  ASSERT_TRUE(WaitForLog("WorkingThread: ClamAV engine loading in:")) << ReadWholeFile(Log());
  EXPECT_EQ(Ownership(Log()).substr(0, uid_.size() + 1), uid_ + ":");

  CurlResult clean = CurlThrough(proxy_.ProxyUrl(), {nginx_.Url("/clean.zip")});
  EXPECT_EQ(clean.iStatus, 200) << clean.err;
  EXPECT_TRUE(clean.body == ReadWholeFile(dir_.File("www/clean.zip")));
  CurlResult infected = CurlThrough(proxy_.ProxyUrl(), {nginx_.Url("/eicar.zip")});
  EXPECT_EQ(infected.iStatus, 403);
  EXPECT_NE(infected.body.find("Access denied"), std::string::npos) << infected.body;
  EXPECT_NE(infected.body.find("Torvane.Test.EICAR"), std::string::npos) << infected.body;
}

// The package's rotation copies the log and truncates it while the filter keeps it
// open: the filter goes on appending at the start of the emptied file.
TEST_F(InstalledProxy, LogRotationLeavesTheFilterWriting) {
  StartWithEngine();
  ASSERT_EQ(CurlThrough(proxy_.ProxyUrl(), {nginx_.Url("/eicar.zip")}).iStatus, 403);
  ASSERT_TRUE(WaitForLog("eicar.zip")) << ReadWholeFile(Log());

  // The package's file, for the log inside the root; its user exists there only.
  std::string config = ReadWholeFile(root_.At("/etc/logrotate.d/torvane"));
  for (auto [from, to] :
       {std::pair<std::string, std::string>{"/var/log/torvane/", root_.At("/var/log/torvane/")},
        {"su torvane torvane", "su root root"}}) {
    const size_t at = config.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    config.replace(at, from.size(), to);
  }
  WriteWholeFile(dir_.File("logrotate.conf"), config);
  CommandResult rotate = RunCommand({"logrotate", "--force", "--state",
                                     dir_.File("logrotate.state"), dir_.File("logrotate.conf")});
  ASSERT_EQ(rotate.exitCode, 0) << rotate.out << rotate.err;
  EXPECT_NE(ReadWholeFile(Log() + ".1").find("eicar.zip"), std::string::npos);

  ASSERT_EQ(CurlThrough(proxy_.ProxyUrl(), {nginx_.Url("/eicar.exe")}).iStatus, 403);
  ASSERT_TRUE(WaitForLog("eicar.exe")) << ReadWholeFile(Log());
  const std::string rotated = ReadWholeFile(Log());
  EXPECT_EQ(rotated.find('\0'), std::string::npos) << "a hole before the new lines";
  EXPECT_EQ(rotated.find("eicar.zip"), std::string::npos) << rotated;
}

}  // namespace
