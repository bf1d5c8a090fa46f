// The installed webproxy, started as the service user with the package's defaults
// (pointed at the test signatures) as the service would start it: readiness on
// NOTIFY_SOCKET once the engine is ready, a clean download, a refusal, the log rotation
// of the package, SIGHUP, the stats endpoint, new signatures taken within a minute, and
// the configuration check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "tests/host/support/nginx_origin.h"
#include "tests/host/support/stats_endpoint.h"
#include "tests/host/support/webproxy_process.h"
#include "tests/package/package_root.h"
#include "tests/support/engine_files.h"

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
  bool StartProxy(const std::string& notifySocket, const std::vector<std::string>& args = {},
                  const std::string& log = "") {
    return proxy_.Start(args, log.empty() ? dir_.File("proxy.log") : log,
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

// READY=1 comes once the engine is loaded (a database large enough that the load takes a
// second or two), with the engine's status; only a status line before it.
TEST_F(InstalledProxy, RunsAsTheServiceUserAndRefusesEicar) {
  WriteHashSignatures(Db() + "/start-window.hdb", 1000000);
  NotifySocket notify(dir_.File("notify"));
  ASSERT_TRUE(notify.Bound());
  ASSERT_TRUE(StartProxy(dir_.File("notify"))) << proxy_.Log();
  std::vector<std::string> messages;
  while (messages.size() < 10 && (messages.empty() || messages.back().rfind("READY=1", 0) != 0)) {
    messages.push_back(notify.Receive(30000));
    ASSERT_FALSE(messages.back().empty()) << proxy_.Log();
  }
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "STATUS=ClamAV engine loading");
  // Only an engine built from the whole database has its signatures.
  EXPECT_EQ(messages[1].rfind("READY=1\nSTATUS=ClamAV engine 1.", 0), 0u) << messages[1];
  EXPECT_NE(messages[1].find(" 1000002 signatures (main 62, daily 27000)"), std::string::npos)
      << messages[1];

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

// Started as the unit starts it, with its own log file: SIGHUP after the file was moved
// away opens a new one and reloads the configuration; /metrics passes promtool and counts
// the downloads; a signature file dropped into the database folder, with ReloadInterval at
// its default, refuses its file within a minute.
TEST_F(InstalledProxy, HangUpMetricsAndNewSignatures) {
  const std::string log = root_.At("/var/log/torvane/webproxy.log");
  WriteWholeFile(log, "");
  ASSERT_EQ(chown(log.c_str(), static_cast<uid_t>(std::stoul(uid_)),
                  static_cast<gid_t>(std::stoul(root_.AccountField(4)))),
            0);
  ASSERT_TRUE(StartProxy("", {"--stats-listen", "127.0.0.1:0", "--log-file", log}, log))
      << proxy_.Log();
  ASSERT_TRUE(WaitForLog("WorkingThread: ClamAV engine loading in:")) << ReadWholeFile(Log());
  const std::string stats = StatsAddressIn(proxy_.Log());
  ASSERT_FALSE(stats.empty()) << proxy_.Log();
  EXPECT_EQ(GetStats(stats, "/healthz").iStatus, 200);

  std::filesystem::rename(log, log + ".1");
  std::string exceptions = ReadWholeFile(root_.At("/etc/torvane/uri-exceptions.txt"));
  WriteWholeFile(root_.At("/etc/torvane/uri-exceptions.txt"), exceptions + "/eicar.exe\n");
  ASSERT_EQ(kill(proxy_.Child().Pid(), SIGHUP), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (proxy_.Log().find("SIGHUP received") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(proxy_.Log().find("configuration of 1 filters reloaded"), std::string::npos)
      << ReadWholeFile(log + ".1");
  EXPECT_EQ(Ownership(log).substr(0, uid_.size() + 1), uid_ + ":");
  // The URI exception added before it is in force.
  EXPECT_EQ(CurlThrough(proxy_.ProxyUrl(), {nginx_.Url("/eicar.exe")}).iStatus, 200);

  // A file no signature knows yet: clean until its signature is dropped in.
  const std::string novel =
      "MZ" + std::string(62, '\0') + "Torvane package test file " + std::to_string(getpid());
  WriteWholeFile(dir_.File("www/novel.exe"), novel);
  ASSERT_EQ(CurlThrough(proxy_.ProxyUrl(), {nginx_.Url("/novel.exe")}).iStatus, 200);
  ASSERT_EQ(CurlThrough(proxy_.ProxyUrl(), {nginx_.Url("/eicar.zip")}).iStatus, 403);
  const StatsReply metrics = GetStats(stats, "/metrics");
  ASSERT_EQ(metrics.iStatus, 200);
  EXPECT_EQ(PromtoolProblems(metrics.body, dir_.File("metrics.prom")), "");
  EXPECT_EQ(SampleValue(metrics.body, "torvane_scans_total{verdict=\"clean\"}"), 1);
  EXPECT_EQ(SampleValue(metrics.body, "torvane_detections_total"), 1);
  EXPECT_EQ(SampleValue(metrics.body, "torvane_engine_loads_total"), 1);

  CommandResult md5 = RunCommand({"md5sum", dir_.File("www/novel.exe")});
  ASSERT_EQ(md5.exitCode, 0);
  // Written, then renamed into place, as an updater does.
  WriteWholeFile(
      dir_.File("novel.hdb.tmp"),
      md5.out.substr(0, 32) + ":" + std::to_string(novel.size()) + ":Torvane.Test.Novel\n");
  std::filesystem::rename(dir_.File("novel.hdb.tmp"), Db() + "/novel.hdb");
  const auto dropped = std::chrono::steady_clock::now();
  CurlResult refused;
  while (std::chrono::steady_clock::now() < dropped + std::chrono::seconds(60)) {
    refused = CurlThrough(proxy_.ProxyUrl(), {nginx_.Url("/novel.exe")});
    if (refused.iStatus == 403) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(refused.iStatus, 403) << ReadWholeFile(Log());
  EXPECT_NE(refused.body.find("Torvane.Test.Novel"), std::string::npos) << refused.body;
  std::printf("new signature file used after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - dropped)
                                         .count()));
  EXPECT_EQ(SampleValue(GetStats(stats, "/metrics").body, "torvane_engine_loads_total"), 2);
  EXPECT_EQ(proxy_.Stop(), 0);
}

// --check as the service user: the packaged defaults pass; a database folder that is not
// there is a problem, and the exit code says so.
TEST_F(InstalledProxy, CheckPassesThePackagedDefaultsAndFindsAPlantedProblem) {
  const std::map<std::string, std::string> env = {
      {"TORVANE_REGISTRY", root_.At("/var/lib/torvane/registry.reg")}};
  CommandResult good = RunCommand({dir_.File("as-service-user"), "--check", "--listen",
                                   "127.0.0.1:0", "--stats-listen", "127.0.0.1:0"},
                                  env);
  EXPECT_EQ(good.exitCode, 0) << good.out << good.err;
  EXPECT_NE(good.out.find("  ClamAVDBDirectory = " + Db()), std::string::npos) << good.out;
  ASSERT_EQ(root_
                .Reg({"add", "HKLM\\SOFTWARE\\Brindlecote\\Torvane", "/v", "ClamAVDBDirectory",
                      "/d", dir_.File("gone"), "/f"})
                .exitCode,
            0);
  CommandResult bad = RunCommand({dir_.File("as-service-user"), "--check"}, env);
  EXPECT_EQ(bad.exitCode, 1) << bad.out << bad.err;
  EXPECT_NE(bad.out.find("ClamAVDBDirectory: "), std::string::npos) << bad.out;
}

}  // namespace
