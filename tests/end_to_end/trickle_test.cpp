// TrickleAfter end to end, through webproxy and through Squid + icapd, each with Torvane:
// a download held for its scan starts reaching its client within the trickle time and
// keeps it alive, also through a scan that takes longer than the client would wait; a
// clean one then arrives whole, an infected one is cut short and never complete, its
// detection logged with the bytes sent and cached.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/end_to_end/squid_icap_fixture.h"
#include "tests/host/support/raw_client.h"
#include "tests/host/support/test_origin.h"
#include "tests/host/support/timed_read.h"
#include "tests/support/test_clamd.h"
#include "tests/support/test_content.h"

namespace {

constexpr size_t kFileSize = 8000000;
constexpr char kMaxSize[] = "20000000";
constexpr char kCut[] = " bytes of the response had reached the client, its connection is cut (";

// The response with its Content-Length, the body at about 1 MB/s.
void SendSlowly(OriginConnection& conn, const std::string& body, size_t cbPerSecond) {
  constexpr size_t kPiece = 64 * 1024;
  if (!conn.Send("HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n"))
    return;
  const auto start = std::chrono::steady_clock::now();
  for (size_t at = 0; at < body.size(); at += kPiece) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(at * 1000000 / cbPerSecond));
    if (!conn.Send(std::string_view(body).substr(at, kPiece))) return;
  }
}

class TrickledDownload : public SquidIcap {
 protected:
  TrickledDownload() { clamdEnv_ = {{"MAX_SIZE_FOR_SCANNING", kMaxSize}}; }
  void SetUp() override {
    SquidIcap::SetUp();
    SetValue("MaxSizeForScanning", "REG_DWORD", kMaxSize);
    SetValue("TrickleAfter", "REG_DWORD", "3");
  }

  // One download through each front door at once, read as it arrives.
  struct Download {
    std::string szUrl;
    uint16_t wProxyPort;
    TimedRead read;
  };
  void FetchAll(std::vector<Download>& downloads, int totalMs) {
    std::vector<std::thread> clients;
    for (Download& d : downloads) {
      clients.emplace_back([&d, totalMs] {
        RawClient client(d.wProxyPort);
        const auto start = std::chrono::steady_clock::now();
        client.Send("GET " + d.szUrl + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        d.read = ReadTimed(client, start, 4000, totalMs);
      });
    }
    for (std::thread& t : clients) t.join();
  }
  // Squid fetches its services' OPTIONS at their first use, which a running Squid has
  // done long ago: one request first.
  bool StartAll() {
    return StartProxy() && StartBoth() && Get(nginx_.Url("/page.html")).iStatus == 200;
  }
};

// From an origin sending 1 MB/s: the first byte within 4 s (TrickleAfter 3), bytes at
// least every 10 s; clean, the download arrives whole and scanned; infected, it is cut
// short, never complete, and its detection logged with the bytes sent and cached.
TEST_P(TrickledDownload, ASlowDownloadStartsAtOnceAndEndsWholeOrCut) {
  const std::string clean = LargeZip(kFileSize, 300);
  const std::string infected = LargeZip(kFileSize, 301, EicarBytes());
  TestOrigin origin([&](const OriginRequest& req, OriginConnection& conn) {
    SendSlowly(conn, req.szTarget.find("infected") != std::string::npos ? infected : clean,
               1000000);
    return false;
  });
  ASSERT_TRUE(StartAll()) << proxy_.Log() << icapd_.Log() << squid_.CacheLog();
  std::vector<Download> downloads = {{origin.Url("/proxy/clean.zip"), proxy_.Port(), {}},
                                     {origin.Url("/squid/clean.zip"), squid_.Port(), {}},
                                     {origin.Url("/proxy/infected.zip"), proxy_.Port(), {}},
                                     {origin.Url("/squid/infected.zip"), squid_.Port(), {}}};
  FetchAll(downloads, 30000);
  // The working thread merges detections into the cache and counts them once a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (const Download& d : downloads) {
    const TimedRead& read = d.read;
    const bool bInfected = d.szUrl.find("infected") != std::string::npos;
    EXPECT_GE(read.firstMs, 2500) << d.szUrl;
    EXPECT_LT(read.firstMs, 4000) << d.szUrl;
    EXPECT_LT(read.longestGapMs, 10000) << d.szUrl;
    EXPECT_EQ(StatusOf(read.bytes), 200) << d.szUrl << ": " << read.bytes.substr(0, 300);
    EXPECT_TRUE(read.bClosed) << d.szUrl;
    const std::string body = BodyOf(read.bytes);
    if (bInfected) {
      EXPECT_LT(body.size(), kFileSize) << d.szUrl;
      EXPECT_TRUE(body == infected.substr(0, body.size())) << d.szUrl;
      // Counted as any detection.
      EXPECT_NE(ReadWholeFile(MonthlyStatisticsFile(State("statistics/")))
                    .find("; Torvane.Test.EICAR.UNOFFICIAL; " + d.szUrl + "; "),
                std::string::npos)
          << d.szUrl;
      // Cached: asked again, refused at the request without the origin.
      CurlResult again = CurlThrough("http://127.0.0.1:" + std::to_string(d.wProxyPort), {d.szUrl});
      EXPECT_EQ(again.iStatus, 403) << d.szUrl;
      EXPECT_NE(again.body.find("Torvane.Test.EICAR"), std::string::npos) << again.body;
    } else {
      EXPECT_TRUE(body == clean) << d.szUrl << ": " << body.size() << " bytes";
    }
  }
  EXPECT_TRUE(WaitForLog(kCleanScan, 2)) << TorvaneLog();
  EXPECT_TRUE(WaitForLog(kVirusScan, 2)) << TorvaneLog();
  EXPECT_TRUE(WaitForLog(kCut, 2)) << TorvaneLog();
  int asked = 0;
  for (const OriginRequest& req : origin.Requests())
    asked += req.szTarget.find("infected") != std::string::npos ? 1 : 0;
  EXPECT_EQ(asked, 2);
  std::printf("%s: first byte after %lld / %lld ms (webproxy / Squid), longest silence %lld ms\n",
              GetParam().c_str(), static_cast<long long>(downloads[0].read.firstMs),
              static_cast<long long>(downloads[1].read.firstMs),
              static_cast<long long>(
                  std::max(downloads[0].read.longestGapMs, downloads[1].read.longestGapMs)));
}

// The scan mode changes nothing the trickle does: command-line mode has the slow scan.
INSTANTIATE_TEST_SUITE_P(Torvane, TrickledDownload, ::testing::Values(std::string("library")),
                         ModeName);

class TrickledSlowScan : public TrickledDownload {};

// A scan that takes longer than TrickleAfter + 10 s (clamd paused for 14 s, asked over
// ClamdAddress, which waits for it): the client gets bytes at least every 10 s meanwhile,
// and the download whole once the scan is done.
TEST_P(TrickledSlowScan, KeepsTheClientAlive) {
  SetValue("ClamdAddress", "REG_SZ", "unix:" + dir_.File("clamd/clamd.sock"));
  const std::string clean = LargeZip(3000000, 302);
  TestOrigin origin([&](const OriginRequest&, OriginConnection& conn) {
    SendSlowly(conn, clean, 100000000);
    return false;
  });
  ASSERT_TRUE(StartAll()) << proxy_.Log() << icapd_.Log() << squid_.CacheLog();
  std::ifstream pidFile(dir_.File("clamd/clamd.pid"));
  pid_t clamd = 0;
  pidFile >> clamd;
  ASSERT_GT(clamd, 0);
  ASSERT_EQ(kill(clamd, SIGSTOP), 0);
  std::thread resume([clamd] {
    std::this_thread::sleep_for(std::chrono::seconds(14));
    kill(clamd, SIGCONT);
  });
  std::vector<Download> downloads = {{origin.Url("/proxy/slow.zip"), proxy_.Port(), {}},
                                     {origin.Url("/squid/slow.zip"), squid_.Port(), {}}};
  FetchAll(downloads, 30000);
  resume.join();
  for (const Download& d : downloads) {
    EXPECT_LT(d.read.firstMs, 4000) << d.szUrl;
    EXPECT_LT(d.read.longestGapMs, 10000) << d.szUrl;
    EXPECT_TRUE(BodyOf(d.read.bytes) == clean) << d.szUrl << ": " << d.read.bytes.size();
  }
  EXPECT_TRUE(WaitForLog(kCleanScan, 2)) << TorvaneLog();
}

INSTANTIATE_TEST_SUITE_P(Torvane, TrickledSlowScan, ::testing::Values(std::string("clamdscan")),
                         ModeName);

}  // namespace
