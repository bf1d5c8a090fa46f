// Large downloads through webproxy with Torvane: 100 MB with MaxSizeForScanning 200 MB,
// held beyond their first MiB in the scan folder, scanned whole in both scan modes and
// released intact or refused; and nothing of a download left in the scan folder,
// whatever ended it.
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/end_to_end/end_to_end_fixture.h"
#include "tests/end_to_end/squid_icap_fixture.h"
#include "tests/host/support/test_origin.h"
#include "tests/support/test_clamd.h"
#include "tests/support/test_content.h"

namespace {

constexpr size_t kLargeSize = 100000000;
constexpr char kMaxSize[] = "200000000";
constexpr char kSpilled[] = "the body outgrew the 1048576 bytes held in memory";

// One figure of /proc/PID/status in MB.
double StatusMegabytes(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtod(line.c_str() + strlen(field), nullptr) / 1024;
  }
  return 0;
}

std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  return names;
}

// The most bytes Torvane's buffer held in one request, by its release lines.
unsigned long MostBytesInMemory(const std::string& log) {
  constexpr char kUsed[] = "ReleaseVirtualMemory: Statistik used bytes: ";
  unsigned long most = 0;
  for (size_t at = log.find(kUsed); at != std::string::npos; at = log.find(kUsed, at + 1)) {
    most = std::max(most, std::strtoul(log.c_str() + at + sizeof kUsed - 1, nullptr, 10));
  }
  return most;
}

class LargeDownload : public EndToEnd {
 protected:
  LargeDownload() { clamdEnv_ = {{"MAX_SIZE_FOR_SCANNING", kMaxSize}}; }
  void SetUp() override {
    EndToEnd::SetUp();
    SetValue("MaxSizeForScanning", "REG_DWORD", kMaxSize);
  }
  bool ScanFolderEmptyWithin(int ms) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!FilesIn(State("scan")).empty()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
};

// 100 MB arrive identical and scanned, and with the test file as their last member are
// refused; the buffer holds 1 MiB of each, and in clamdscan mode (the engine's memory is
// clamd's) webproxy's peak memory stays far below one download. The figures are printed.
TEST_P(LargeDownload, HundredMegabytesAreScannedWholeInConstantMemory) {
  WriteWholeFile(dir_.File("www/large.zip"), LargeZip(kLargeSize, 100));
  WriteWholeFile(dir_.File("www/large-eicar.zip"), LargeZip(kLargeSize, 101, EicarBytes()));
  ASSERT_TRUE(StartProxy()) << proxy_.Log();
  const pid_t pid = proxy_.Child().Pid();
  const double idle = StatusMegabytes(pid, "VmRSS:");

  const auto start = std::chrono::steady_clock::now();
  CurlResult clean = CurlThrough(proxy_.ProxyUrl(), {nginx_.Url("/large.zip")});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(clean.iStatus, 200) << clean.err;
  EXPECT_TRUE(clean.body == WwwFile("large.zip")) << clean.body.size() << " bytes";
  EXPECT_TRUE(WaitForLog("DoVirusScan: No virus detected. Scan takes: ")) << TorvaneLog();
  EXPECT_NE(TorvaneLog().find(" -> " + nginx_.Url("/large.zip") + ".\n"), std::string::npos);

  CurlResult infected = CurlThrough(proxy_.ProxyUrl(), {nginx_.Url("/large-eicar.zip")});
  EXPECT_EQ(infected.iStatus, 403);
  EXPECT_NE(infected.body.find("Torvane.Test.EICAR"), std::string::npos) << infected.body;
  const double peak = StatusMegabytes(pid, "VmHWM:");
  EXPECT_TRUE(ScanFolderEmptyWithin(5000)) << FilesIn(State("scan")).size() << " files left";
  ASSERT_EQ(proxy_.Stop(), 0);
  const std::string log = TorvaneLog();
  EXPECT_EQ(CountOf(log, kSpilled), 2u);
  EXPECT_LE(MostBytesInMemory(log), 1048576u + 1024u);
  if (!LibraryMode()) {
    EXPECT_LT(peak - idle, 64.0) << "webproxy's peak memory, MB above idle";
  }
  std::printf(
      "%s: 100 MB clean in %lld ms; webproxy %.1f MB idle, peak %.1f MB\n", GetParam().c_str(),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
      idle, peak);
}

INSTANTIATE_TEST_SUITE_P(Torvane, LargeDownload,
                         ::testing::Values(std::string("library"), std::string("clamdscan")),
                         ModeName);

class LargeDownloadThroughSquid : public SquidIcap {
 protected:
  LargeDownloadThroughSquid() { clamdEnv_ = {{"MAX_SIZE_FOR_SCANNING", kMaxSize}}; }
  void SetUp() override {
    SquidIcap::SetUp();
    SetValue("MaxSizeForScanning", "REG_DWORD", kMaxSize);
  }
};

// The same through Squid + icapd: 100 MB arrive identical and scanned, or are refused
// with the page before any byte went out; icapd's memory stays far below one download
// (its answer goes out while the filter writes it). The figures are printed.
TEST_P(LargeDownloadThroughSquid, HundredMegabytesAreScannedWholeAndIcapdStaysSmall) {
  WriteWholeFile(dir_.File("www/large.zip"), LargeZip(kLargeSize, 100));
  WriteWholeFile(dir_.File("www/large-eicar.zip"), LargeZip(kLargeSize, 101, EicarBytes()));
  ASSERT_TRUE(StartBoth()) << icapd_.Log() << squid_.CacheLog();
  const pid_t pid = icapd_.Child().Pid();
  const double idle = StatusMegabytes(pid, "VmRSS:");

  const auto start = std::chrono::steady_clock::now();
  CurlResult clean = Get(nginx_.Url("/large.zip"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(clean.iStatus, 200) << clean.err;
  EXPECT_TRUE(clean.body == WwwFile("large.zip")) << clean.body.size() << " bytes";
  EXPECT_TRUE(WaitForLog(kCleanScan)) << TorvaneLog();

  CurlResult infected = Get(nginx_.Url("/large-eicar.zip"));
  EXPECT_EQ(infected.iStatus, 403);
  EXPECT_NE(infected.body.find("Torvane.Test.EICAR"), std::string::npos) << infected.body;
  const double peak = StatusMegabytes(pid, "VmHWM:");
  EXPECT_EQ(CountOf(TorvaneLog(), kSpilled), 2u);
  if (!LibraryMode()) {
    EXPECT_LT(peak - idle, 64.0) << "icapd's peak memory, MB above idle";
  }
  std::printf(
      "%s through Squid: 100 MB clean in %lld ms; icapd %.1f MB idle, peak %.1f MB\n",
      GetParam().c_str(),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
      idle, peak);
}

INSTANTIATE_TEST_SUITE_P(Torvane, LargeDownloadThroughSquid,
                         ::testing::Values(std::string("library"), std::string("clamdscan")),
                         ModeName);

class EndedMidSpill : public LargeDownload {};

// A download ended while its body is held in the scan folder: the client gone, the origin
// silent until the proxy gives up, the origin gone, the proxy stopped. The held part is
// scanned and goes out as it is (where the client is still there), and the scan folder is
// empty afterwards.
TEST_P(EndedMidSpill, NothingIsLeftInTheScanFolder) {
  constexpr size_t kSent = 20000000;
  const std::string body = LargeZip(40000000, 200);
  const std::string response = HttpResponse("200 OK", "", body);
  const std::string sent = response.substr(0, response.find("\r\n\r\n") + 4 + kSent);
  TestOrigin origin([&](const OriginRequest& req, OriginConnection& conn) {
    conn.Send(sent);
    if (req.szTarget != "/closed") conn.Hold(20000);
    return false;
  });
  ASSERT_TRUE(StartProxy({"--origin-timeout", "3", "--shutdown-timeout", "1"})) << proxy_.Log();
  size_t spills = 0;
  auto waitForSpill = [&] { return WaitForLog(kSpilled, ++spills, 20000); };

  // The client goes away while the body is held.
  CurlResult gone;
  std::thread client([&] {
    gone = CurlThrough(proxy_.ProxyUrl(), {origin.Url("/gone")}, {"--max-time", "2"});
  });
  EXPECT_TRUE(waitForSpill());
  client.join();
  EXPECT_EQ(gone.iStatus, 0);
  EXPECT_TRUE(ScanFolderEmptyWithin(15000)) << "client gone";

  // The origin falls silent, or closes: what arrived is delivered.
  for (const char* path : {"/silent", "/closed"}) {
    CurlResult cut = CurlThrough(proxy_.ProxyUrl(), {origin.Url(path)});
    EXPECT_EQ(cut.iStatus, 200) << path;
    EXPECT_TRUE(cut.body == body.substr(0, kSent)) << path << ": " << cut.body.size() << " bytes";
    ++spills;
    EXPECT_TRUE(ScanFolderEmptyWithin(5000)) << path;
  }

  // The proxy stops while the body is held.
  std::thread stopped([&] { CurlThrough(proxy_.ProxyUrl(), {origin.Url("/stopped")}); });
  EXPECT_TRUE(waitForSpill());
  EXPECT_EQ(proxy_.Stop(), 0);
  stopped.join();
  EXPECT_EQ(FilesIn(State("scan")), std::vector<std::string>{}) << "stopped";
}

INSTANTIATE_TEST_SUITE_P(Torvane, EndedMidSpill, ::testing::Values(std::string("library")),
                         ModeName);

}  // namespace
