// Torvane doing its job through webproxy, in both scan modes: clean downloads
// arrive intact, infected ones are refused with the template, known infected URLs
// are refused from the cache, exceptions and maintenance pages work.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tests/end_to_end/end_to_end_fixture.h"
#include "tests/host/support/raw_client.h"
#include "tests/host/support/test_origin.h"
#include "tests/support/engine_files.h"

namespace {

// The fixture adds nothing to EndToEnd. It gives these tests a suite of their own, which the
// instantiation at the end of the file runs twice, with "library" and with "clamdscan".
class ScanEndToEnd : public EndToEnd {};

// Both texts are matched as substrings of Torvane's log, so they have to agree with what it writes
// to the letter. A changed wording there makes the waits fail and the counts come out as 0.
constexpr char kCleanScan[] = "DoVirusScan: No virus detected.";
constexpr char kVirusScan[] = "DoVirusScan: Virus detected.";

TEST_P(ScanEndToEnd, CleanDownloadsArriveIntact) {
  ASSERT_TRUE(StartProxy()) << proxy_.Log();
  CurlResult zip = CurlThrough(proxy_.ProxyUrl(), {nginx_.Url("/clean.zip")});
  ASSERT_EQ(zip.iStatus, 200) << zip.err;
  EXPECT_EQ(zip.body, WwwFile("clean.zip"));
  EXPECT_TRUE(WaitForLog(kCleanScan)) << TorvaneLog();  // it was held and scanned

  for (const char* szFile : {"picture.jpg", "page.html"}) {
    CurlResult r = CurlThrough(proxy_.ProxyUrl(), {nginx_.Url(std::string("/") + szFile)});
    EXPECT_EQ(r.iStatus, 200) << szFile;
    EXPECT_EQ(r.body, WwwFile(szFile)) << szFile;
  }
  EXPECT_EQ(proxy_.Stop(), 0);                       // the stop writes every log line still queued
  // The single line belongs to clean.zip; a scan of the picture or of the page would make it 2 or
  // 3.
  EXPECT_EQ(CountOf(TorvaneLog(), kCleanScan), 1u);  // neither type is scanned
}

TEST_P(ScanEndToEnd, InfectedDownloadsAreRefused) {
  ASSERT_TRUE(StartProxy()) << proxy_.Log();
  for (const char* szFile : {"/eicar.zip", "/eicar.exe"}) {
    CurlResult r = CurlThrough(proxy_.ProxyUrl(), {nginx_.Url(szFile)});
    EXPECT_EQ(r.iStatus, 403) << szFile;
    EXPECT_NE(r.body.find("Access denied"), std::string::npos) << r.body;  // the template
    EXPECT_NE(r.body.find("Torvane.Test.EICAR"), std::string::npos) << r.body;
    // The refusal page has to name the URL that was asked for, so that the user can tell which
    // download was stopped.
    EXPECT_NE(r.body.find(nginx_.Url(szFile)), std::string::npos) << r.body;
  }
  // Two lines, one for each file. The log is written with a delay, so the test waits for the
  // second line instead of counting at once.
  EXPECT_TRUE(WaitForLog(kVirusScan, 2)) << TorvaneLog();
}

// Right after a start the engine is still loading its database (here one made large
// enough that the load takes a second or two): a download that comes meanwhile waits
// for the load and is scanned, not delivered unscanned. The figures are printed.
TEST_P(ScanEndToEnd, DownloadRightAfterTheStartWaitsForTheEngine) {
  if (!LibraryMode()) GTEST_SKIP() << "clamd has its database loaded before the proxy starts";
  // The signatures go into the engine's folder before the proxy starts, so that the first load has
  // to read them. The clock starts after this line, which keeps the time spent writing the file
  // out of the figures.
  WriteHashSignatures(dir_.File("db/start-window.hdb"), 1000000);
  const auto start = std::chrono::steady_clock::now();
  // The start must not wait for the engine here, as the time before the load has ended is what the
  // test is about.
  ASSERT_TRUE(StartProxyWithoutWaiting()) << proxy_.Log();
  const auto listening = std::chrono::steady_clock::now();
  // The pause is measured from the start, not from the moment the proxy listens. If it listens
  // after 30 ms, this sleeps for about 70 ms; if that took 150 ms, it returns at once.
  std::this_thread::sleep_until(start + std::chrono::milliseconds(100));
  const auto asked = std::chrono::steady_clock::now();
  CurlResult r = CurlThrough(proxy_.ProxyUrl(), {nginx_.Url("/eicar.zip")});
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_EQ(r.iStatus, 403) << r.body;
  EXPECT_NE(r.body.find("Torvane.Test.EICAR"), std::string::npos) << r.body;
  // This has to be an ASSERT: the position of this text is used below to read the number behind
  // it, and without the text there would be no valid position.
  ASSERT_TRUE(WaitForLog(kEngineLoaded)) << TorvaneLog();
  const std::string log = TorvaneLog();
  // A 403 alone would also come from an engine that had finished loading early. This line proves
  // that the request arrived during the load and waited for it.
  EXPECT_NE(log.find("DoVirusScan: the engine is being loaded after the start, the scan waits"),
            std::string::npos);
  EXPECT_EQ(log.find("EngineReloading"), std::string::npos);
  const size_t at = log.find(kEngineLoaded);
  // The load time is the number that follows the text directly in the log. atol skips blanks
  // before it and stops at the first character that is not a digit, so whatever comes after the
  // number does no harm.
  const long loadMs = std::atol(log.c_str() + at + std::strlen(kEngineLoaded));
  // A generic lambda, so that it takes whatever duration type the clock's differences have. The
  // cast cuts off fractions: 1.9 ms is printed as 1.
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::printf(
      "start-up: listening after %lld ms, engine loaded in %ld ms, a download asked at %lld ms "
      "got %d after %lld ms\n",
      static_cast<long long>(ms(listening - start)), loadMs,
      static_cast<long long>(ms(asked - start)), r.iStatus,
      static_cast<long long>(ms(answered - asked)));
}

TEST_P(ScanEndToEnd, KnownInfectedUrlIsRefusedWithoutTheOrigin) {
  ASSERT_TRUE(StartProxy()) << proxy_.Log();
  std::string url = nginx_.Url("/eicar.zip");
  EXPECT_EQ(CurlThrough(proxy_.ProxyUrl(), {url}).iStatus, 403);
  // The client's 403 does not tell that the URL is in the cache yet. Without this wait the second
  // request could still reach nginx and spoil the count of 1 below.
  ASSERT_TRUE(WaitForCacheEntry(url)) << TorvaneLog();
  CurlResult again = CurlThrough(proxy_.ProxyUrl(), {url});
  EXPECT_EQ(again.iStatus, 403);
  EXPECT_NE(again.body.find("Torvane.Test.EICAR"), std::string::npos) << again.body;
  // One request for two downloads: the second 403 was given without asking nginx.
  EXPECT_EQ(nginx_.RequestsFor("/eicar.zip"), 1);

  // A clean stop keeps the entry for the next start.
  EXPECT_EQ(proxy_.Stop(), 0);
  // The file is read only after the stop, since that is when the entry has to be there for the
  // next start.
  EXPECT_NE(ReadWholeFile(State("viruscache.txt")).find(url), std::string::npos);
  ASSERT_TRUE(StartProxy()) << proxy_.Log();
  EXPECT_EQ(CurlThrough(proxy_.ProxyUrl(), {url}).iStatus, 403);
  // nginx ran on while the proxy was restarted, so its count still includes the first download.
  // Staying at 1 means that the new proxy process knew the URL from the saved file.
  EXPECT_EQ(nginx_.RequestsFor("/eicar.zip"), 1);
}

TEST_P(ScanEndToEnd, UriExceptionIsLetThrough) {
  ASSERT_TRUE(StartProxy()) << proxy_.Log();
  CurlResult r = CurlThrough(proxy_.ProxyUrl(), {nginx_.Url("/unscanned/eicar.zip")});
  EXPECT_EQ(r.iStatus, 200);
  // The body equals eicar.zip, the very file that is refused under its own URL, so only the path
  // makes the difference.
  EXPECT_EQ(r.body, WwwFile("eicar.zip"));
}

TEST_P(ScanEndToEnd, MaintenancePages) {
  ASSERT_TRUE(StartProxy()) << proxy_.Log();
  CurlResult reload = CurlThrough(proxy_.ProxyUrl(), {nginx_.Url("/Torvane.reload.config")});
  EXPECT_EQ(reload.iStatus, 200);
  EXPECT_NE(reload.body.find("<h2>Torvane Reload config</h2>"), std::string::npos) << reload.body;
  CurlResult roll = CurlThrough(proxy_.ProxyUrl(), {nginx_.Url("/Torvane.create.new.logfile")});
  EXPECT_EQ(roll.iStatus, 200);
  EXPECT_NE(roll.body.find("<h2>Torvane Create new logfile</h2>"), std::string::npos) << roll.body;
  // The page came from Torvane itself; nginx never saw the URL.
  EXPECT_EQ(nginx_.RequestsFor("/Torvane.reload.config"), 0);
}

// With MaintenanceFromIP naming other clients, this client's requests for the
// maintenance URLs are ordinary requests: they reach the origin, and neither rolls the
// log over nor reloads; named, the client gets the pages again.
TEST_P(ScanEndToEnd, MaintenanceUrlsOnlyForTheNamedClients) {
  // Runs the reg program on the same registry file the proxy is given. /f overwrites a value
  // without asking, so the second call simply replaces the first one's text.
  auto setMaintenanceFrom = [&](const std::string& text) {
    CommandResult r =
        RunCommand({std::string(BIN_DIR) + "/reg", "add", "HKLM\\SOFTWARE\\Brindlecote\\Torvane",
                    "/v", "MaintenanceFromIP", "/t", "REG_SZ", "/d", text, "/f"},
                   {{"TORVANE_REGISTRY", State("registry.reg")}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  };
  setMaintenanceFrom("192.0.2.");
  ASSERT_TRUE(StartProxy()) << proxy_.Log();
  for (int i = 0; i < 2; i++) {
    CurlResult roll = CurlThrough(proxy_.ProxyUrl(), {nginx_.Url("/Torvane.create.new.logfile")});
    EXPECT_EQ(roll.body.find("Create new logfile"), std::string::npos) << roll.body;
  }
  CurlResult reload = CurlThrough(proxy_.ProxyUrl(), {nginx_.Url("/Torvane.reload.config")});
  EXPECT_EQ(reload.body.find("Reload config"), std::string::npos) << reload.body;
  // The counts show that the refused requests went on to nginx like any other: two for the log
  // file URL, one for the reload URL.
  EXPECT_EQ(nginx_.RequestsFor("/Torvane.create.new.logfile"), 2);
  EXPECT_EQ(nginx_.RequestsFor("/Torvane.reload.config"), 1);
  EXPECT_EQ(proxy_.Stop(), 0);
  EXPECT_FALSE(FileExists(State("Torvane.log.old")));
  // Three lines, one for each request above (2 + 1). The proxy has been stopped by now, so none of
  // them can still be waiting to be written.
  EXPECT_EQ(CountOf(TorvaneLog(), "maintenance URL refused for 127.0.0.1 (MaintenanceFromIP)"), 3u)
      << TorvaneLog();

  // The proxy is down at this point, so the next start reads the new value and no reload is
  // needed.
  setMaintenanceFrom("127.0.0.1");
  ASSERT_TRUE(StartProxy()) << proxy_.Log();
  CurlResult roll = CurlThrough(proxy_.ProxyUrl(), {nginx_.Url("/Torvane.create.new.logfile")});
  EXPECT_NE(roll.body.find("<h2>Torvane Create new logfile</h2>"), std::string::npos) << roll.body;
  // Still the 2 from the first run: this time Torvane answered and nginx got nothing.
  EXPECT_EQ(nginx_.RequestsFor("/Torvane.create.new.logfile"), 2);
}

TEST_P(ScanEndToEnd, ChunkedInfectedDownloadIsRefused) {
  // The origin's handler captures this string by reference, so it is declared before the origin
  // and outlives it.
  std::string infected = WwwFile("eicar.zip");
  TestOrigin origin([&](const OriginRequest&, OriginConnection& conn) {
    conn.Send(ChunkedResponse(infected, "application/zip", 20));
    return true;
  });
  ASSERT_TRUE(StartProxy()) << proxy_.Log();
  CurlResult r = CurlThrough(proxy_.ProxyUrl(), {origin.Url("/chunked.zip")});
  EXPECT_EQ(r.iStatus, 403) << r.body;
  EXPECT_NE(r.body.find("Torvane.Test.EICAR"), std::string::npos) << r.body;
}

TEST_P(ScanEndToEnd, ClientGoneFromHeldDownloadFreesItsBuffer) {
  std::string zipStart = WwwFile("clean.zip").substr(0, 4000);
  TestOrigin origin([&](const OriginRequest&, OriginConnection& conn) {
    // The header promises 1500000 bytes and only 4000 follow, so the download cannot be complete
    // and Torvane has to go on holding it.
    conn.Send(
        "HTTP/1.0 200 OK\r\nContent-Type: application/zip\r\nContent-Length: 1500000\r\n\r\n" +
        zipStart);
    // The origin keeps its side open for up to 30 seconds. If it closed early, the end of the
    // origin's connection, and not the client's leaving, could be what frees the buffer.
    conn.Hold(30000);  // the rest never comes
    return false;
  });
  ASSERT_TRUE(StartProxy()) << proxy_.Log();
  {
    // The inner block limits the client's life: it is gone at the closing brace, before the test
    // waits for the release.
    RawClient client(proxy_.Port());
    client.Send("GET " + origin.Url("/held.zip") + " HTTP/1.1\r\nHost: x\r\n\r\n");
    // Only once memory is reserved is the download really being held. Without this wait the empty
    // read below could just mean that nothing had arrived yet.
    ASSERT_TRUE(WaitForLog("ReserveVirtualMemory: VirtualAlloc reserved")) << TorvaneLog();
    EXPECT_EQ(client.ReadUntilClosed(300), "");  // nothing released while it is held
  }
  // The record and its reservation are freed: as many releases as reservations.
  EXPECT_TRUE(WaitForLog("ReleaseVirtualMemory: Second, release the entire block")) << TorvaneLog();
  // One copy of the log serves all three counts, so they describe the same moment even if the
  // proxy writes on.
  std::string log = TorvaneLog();
  EXPECT_EQ(CountOf(log, "ReserveVirtualMemory: VirtualAlloc reserved"),
            CountOf(log, "ReleaseVirtualMemory: Second, release the entire block"));
  EXPECT_EQ(CountOf(log, "ReleaseVirtualMemory: error"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Torvane, ScanEndToEnd,
                         ::testing::Values(std::string("library"), std::string("clamdscan")),
                         ModeName);

}  // namespace
