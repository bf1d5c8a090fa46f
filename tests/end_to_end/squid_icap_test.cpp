// Torvane behind Debian's Squid: curl through Squid, which hands requests and
// responses to icapd with Torvane.so over ICAP, to nginx (and to a test origin where
// a case needs chunked or stalled responses).
#include <chrono>
#include <future>
#include <thread>

#include "tests/end_to_end/squid_icap_fixture.h"
#include "tests/host/support/test_origin.h"
#include "tests/support/test_clamd.h"
#include "tests/support/test_content.h"

namespace {

// A suite of its own, so that clamdscan mode runs just the one test written for it and not every
// SquidIcap test a second time.
class SquidIcapClamdscan : public SquidIcap {};

TEST_P(SquidIcap, CleanDownloadsArriveIntact) {
  ASSERT_TRUE(StartBoth()) << icapd_.Log() << squid_.CacheLog();
  // Held and scanned whole, then sent back: Squid offers no 204 for a body this size.
  CurlResult zip = Get(nginx_.Url("/clean.zip"));
  ASSERT_EQ(zip.iStatus, 200) << zip.err;
  EXPECT_EQ(zip.body, WwwFile("clean.zip"));
  EXPECT_TRUE(WaitForLog(kCleanScan)) << TorvaneLog();
  // The byte count equals the whole file, so icapd got all of it and not only the preview, and 200
  // says that it sent the body back itself.
  std::string echoed = "-> 200, " + std::to_string(zip.body.size()) + " bytes in";
  EXPECT_NE(IcapdLine("RESPMOD", nginx_.Url("/clean.zip")).find(echoed), std::string::npos)
      << icapd_.Log();

  // Types that are not scanned pass with 204 right after the preview.
  for (const char* szFile : {"/picture.jpg", "/page.html"}) {
    CurlResult r = Get(nginx_.Url(szFile));
    EXPECT_EQ(r.iStatus, 200) << szFile;
    // szFile + 1 skips the slash: "/page.html" in the URL is "page.html" in the folder.
    EXPECT_EQ(r.body, WwwFile(szFile + 1)) << szFile;
    std::string line = IcapdLine("RESPMOD", nginx_.Url(szFile));
    // icapd saw the first 1024 bytes and sent nothing back; Squid delivers the body from its own
    // copy.
    EXPECT_NE(line.find("-> 204, 1024 bytes in, 0 bytes out"), std::string::npos) << line;
  }
  // Requests pass with 204.
  EXPECT_NE(IcapdLine("REQMOD", nginx_.Url("/page.html")).find("-> 204"), std::string::npos)
      << icapd_.Log();
}

TEST_P(SquidIcap, InfectedDownloadsAreRefusedThenRefusedAtTheRequest) {
  ASSERT_TRUE(StartBoth()) << icapd_.Log() << squid_.CacheLog();
  for (const char* szFile : {"/eicar.zip", "/eicar.exe"}) {
    std::string url = nginx_.Url(szFile);
    CurlResult r = Get(url);
    EXPECT_EQ(r.iStatus, 403) << szFile;
    EXPECT_NE(r.body.find("Access denied"), std::string::npos) << r.body;  // Torvane's page
    EXPECT_NE(r.body.find("Torvane.Test.EICAR"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(url), std::string::npos) << r.body;
    // The second round below relies on the cache, so each URL must be in it before the loop goes
    // on.
    ASSERT_TRUE(WaitForCacheEntry(url)) << TorvaneLog();
  }
  EXPECT_TRUE(WaitForLog(kVirusScan, 2)) << TorvaneLog();

  // The same URLs again: refused from the cache at the request, the origin not asked.
  for (const char* szFile : {"/eicar.zip", "/eicar.exe"}) {
    std::string url = nginx_.Url(szFile);
    CurlResult again = Get(url);
    EXPECT_EQ(again.iStatus, 403) << szFile;
    EXPECT_NE(again.body.find("Torvane.Test.EICAR"), std::string::npos) << again.body;
    // The 1 is the download of the first round.
    EXPECT_EQ(nginx_.RequestsFor(szFile), 1) << szFile;
    // At REQMOD a 200 carries a finished answer, here the refusal page, where a 204 would have let
    // the request go on to nginx.
    EXPECT_NE(IcapdLine("REQMOD", url).find("-> 200"), std::string::npos) << icapd_.Log();
  }
}

TEST_P(SquidIcap, ChunkedDownloadsAreScannedAtTheirEnd) {
  const std::string infected = DeflatedZip("eicar.com", EicarBytes());
  const std::string clean = CleanZipOfSize(200000, 5);
  TestOrigin origin([&](const OriginRequest& req, OriginConnection& conn) {
    // One handler serves both files and chooses by the name in the URL. It refers to the two
    // strings above, which therefore have to outlive the origin.
    const std::string& body = req.szTarget.find("infected") != std::string::npos ? infected : clean;
    std::string out =
        "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\n"
        "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    // Sends the body in pieces of 7000 bytes; 200000 bytes would make 28 full pieces and a last
    // one of 4000. No length is announced, so the end is known only when it comes.
    for (size_t at = 0; at < body.size(); at += 7000) {
      std::string piece = body.substr(at, 7000);
      char szSize[16];
      // Chunk sizes are written in hexadecimal: 7000 becomes "1b58".
      snprintf(szSize, sizeof szSize, "%zx\r\n", piece.size());
      out += szSize + piece + "\r\n";
    }
    // The chunk of size 0 marks the end of the body; without it the response would count as cut
    // off.
    conn.Send(out + "0\r\n\r\n");
    return false;
  });
  ASSERT_TRUE(StartBoth()) << icapd_.Log() << squid_.CacheLog();
  CurlResult refused = Get(origin.Url("/infected.zip"));
  EXPECT_EQ(refused.iStatus, 403);
  EXPECT_NE(refused.body.find("Torvane.Test.EICAR"), std::string::npos) << refused.body;
  CurlResult passed = Get(origin.Url("/clean.zip"));
  EXPECT_EQ(passed.iStatus, 200);
  EXPECT_EQ(passed.body, clean);
  EXPECT_TRUE(WaitForLog(kCleanScan)) << TorvaneLog();
}

TEST_P(SquidIcap, LargeDownloadsPassUnscanned) {
  // Over MaxSizeForScanning by Content-Length (decided in the preview), and without
  // one (held until it grows past the limit, then sent back as it comes).
  WriteWholeFile(dir_.File("www/big.zip"), CleanZipOfSize(3 * 1024 * 1024, 6));
  WriteWholeFile(dir_.File("www/eight.bin"), PseudoRandomBytes(8 * 1024 * 1024, 8));
  const std::string unsized = CleanZipOfSize(3 * 1024 * 1024, 9);
  TestOrigin origin([&](const OriginRequest&, OriginConnection& conn) {
    // Neither a length nor chunks: in HTTP/1.0 such a body ends where the connection ends, so its
    // size cannot be known in the preview.
    conn.Send("HTTP/1.0 200 OK\r\nContent-Type: application/zip\r\n\r\n" + unsized);
    return false;
  });
  ASSERT_TRUE(StartBoth()) << icapd_.Log() << squid_.CacheLog();
  for (const char* szFile : {"/big.zip", "/eight.bin"}) {
    auto started = std::chrono::steady_clock::now();
    CurlResult r = Get(nginx_.Url(szFile));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - started)
                  .count();
    EXPECT_EQ(r.iStatus, 200) << szFile;
    EXPECT_EQ(r.body, WwwFile(szFile + 1)) << szFile;
    std::string line = IcapdLine("RESPMOD", nginx_.Url(szFile));
    // Only the preview reached icapd, so the decision was made from the headers and the megabytes
    // after it never took that way.
    EXPECT_NE(line.find("-> 204, 1024 bytes in"), std::string::npos) << line;
    // The time is only noted in the test report, under a key such as "ms/big.zip"; no limit is
    // checked.
    RecordProperty(std::string("ms") + szFile, std::to_string(ms));
  }
  CurlResult r = Get(origin.Url("/unsized.zip"));
  EXPECT_EQ(r.iStatus, 200);
  EXPECT_EQ(r.body, unsized);
  // None of the three large files may have left a scan line, including the one that was held at
  // first.
  EXPECT_EQ(CountOf(TorvaneLog(), kCleanScan), 0u);
}

TEST_P(SquidIcap, SquidsClientAndUserReachTheStatistics) {
  ASSERT_TRUE(StartIcapd());
  // The variable goes to the script that writes Squid's configuration, so that the proxy user curl
  // names is there to be passed on.
  ASSERT_TRUE(StartSquid({{"SQUID_FAKE_AUTH", "1"}})) << squid_.CacheLog();
  std::string url = nginx_.Url("/eicar.zip");
  // The second loopback address makes the client distinguishable from everything else in the test,
  // which uses 127.0.0.1.
  CurlResult r = Get(url, {"--interface", "127.0.0.2", "--proxy-user", "alice:secret"});
  EXPECT_EQ(r.iStatus, 403) << r.err;
  std::string statistics = MonthlyStatisticsFile(State("statistics/"));
  // The statistics line may be written after the client has its answer, so the file is read again
  // every 50 ms for up to 15 seconds. The loop itself fails nothing; the check after it does.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (ReadWholeFile(statistics).find(url) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string lines = ReadWholeFile(statistics);
  // The separators and the newline are part of the text, which ties URL, client address and user
  // to this order at the end of the line.
  EXPECT_NE(lines.find("; " + url + "; 127.0.0.2; alice\n"), std::string::npos) << lines;
}

TEST_P(SquidIcap, MaintenancePagesAndExceptions) {
  ASSERT_TRUE(StartBoth()) << icapd_.Log() << squid_.CacheLog();
  // Asked for at once: Squid's delay pool is still empty in its first second, and
  // a page answered at REQMOD must arrive whole all the same.
  std::string szPoolLevel = squid_.DelayPoolLevel();
  CurlResult reload = Get(nginx_.Url("/Torvane.reload.config"));
  EXPECT_EQ(reload.iStatus, 200);
  EXPECT_NE(reload.body.find("<h2>Torvane Reload config</h2>"), std::string::npos)
      << reload.body << reload.err << squid_.AccessLog() << "delay pool: " << szPoolLevel;
  EXPECT_EQ(nginx_.RequestsFor("/Torvane.reload.config"), 0);
  CurlResult exception = Get(nginx_.Url("/unscanned/eicar.zip"));
  EXPECT_EQ(exception.iStatus, 200);
  EXPECT_EQ(exception.body, WwwFile("eicar.zip"));
}

// The infected ZIP asked for in two parts: at REQMOD Torvane takes Range off the request
// Squid sends on, so the origin sends the whole, which is refused.
TEST_P(SquidIcap, InfectedZipInTwoPartsIsRefused) {
  ASSERT_TRUE(StartBoth()) << icapd_.Log() << squid_.CacheLog();
  // The two ranges meet without a gap: bytes 0 to 79, then everything from byte 80. By the second
  // request the URL may already be known as infected; a 403 is due either way.
  for (const char* range : {"0-79", "80-"}) {
    CurlResult r = Get(nginx_.Url("/eicar.zip"), {"-r", range});
    EXPECT_EQ(r.iStatus, 403) << range << ": " << r.err;
    EXPECT_NE(r.body.find("Torvane.Test.EICAR"), std::string::npos) << range << ": " << r.body;
  }
  EXPECT_TRUE(WaitForLog("OnPreProcHeaders: Range bytes=0-79 taken off the request (done)"))
      << TorvaneLog();
}

TEST_P(SquidIcap, IcapdStoppedMidTransactionGivesSquidsErrorWithoutAHang) {
  TestOrigin origin([&](const OriginRequest&, OriginConnection& conn) {
    // Half a ZIP that Torvane holds to scan, then nothing.
    std::string zip = CleanZipOfSize(100000, 3);
    // The length of the whole ZIP is announced but only 30000 bytes are sent, so the transaction
    // is still open when icapd is stopped.
    conn.Send("HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: " +
              std::to_string(zip.size()) + "\r\n\r\n" + zip.substr(0, 30000));
    conn.Hold(30000);
    return false;
  });
  // A short shutdown timeout, since the open transaction would never finish by itself within the
  // test.
  ASSERT_TRUE(StartIcapd({"--shutdown-timeout", "1"}));
  ASSERT_TRUE(StartSquid()) << squid_.CacheLog();
  // The download runs in a thread of its own, because Get returns only when curl is done and icapd
  // has to be stopped before that.
  auto download = std::async(std::launch::async, [&] { return Get(origin.Url("/stalled.zip")); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Once Torvane's log names the file, the transaction has reached icapd. Stopping earlier would
  // test an idle icapd.
  while (TorvaneLog().find("stalled.zip") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto stopped = std::chrono::steady_clock::now();
  // Even with a transaction open, icapd has to end in time and with exit code 0.
  EXPECT_EQ(icapd_.Stop(15000), 0);
  // The wait has a limit, so a hang shows up as a failure here; get() alone would wait for as long
  // as it takes.
  ASSERT_EQ(download.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  CurlResult r = download.get();
  // Measured from before the stop, so the 15 seconds cover both icapd's end and Squid's error
  // page.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(15));
  EXPECT_EQ(r.iStatus, 500) << r.err;  // Squid's ICAP error page
  EXPECT_NE(r.body.find("ICAP"), std::string::npos) << r.body;
}

TEST_P(SquidIcapClamdscan, InfectedZipIsRefusedAndACleanOneArrives) {
  ASSERT_TRUE(StartBoth()) << icapd_.Log() << squid_.CacheLog();
  CurlResult refused = Get(nginx_.Url("/eicar.zip"));
  EXPECT_EQ(refused.iStatus, 403);
  EXPECT_NE(refused.body.find("Torvane.Test.EICAR"), std::string::npos) << refused.body;
  // The clean file comes after the infected one, so a detection must not affect the next scan.
  CurlResult clean = Get(nginx_.Url("/clean.zip"));
  EXPECT_EQ(clean.iStatus, 200);
  EXPECT_EQ(clean.body, WwwFile("clean.zip"));
  EXPECT_TRUE(WaitForLog(kCleanScan)) << TorvaneLog();
}

// Each suite gets one mode: the full set of tests runs in library mode, and the short test alone
// uses clamdscan.
INSTANTIATE_TEST_SUITE_P(Squid, SquidIcap, ::testing::Values("library"), ModeName);
INSTANTIATE_TEST_SUITE_P(Squid, SquidIcapClamdscan, ::testing::Values("clamdscan"), ModeName);

}  // namespace
