// Torvane in webproxy over HTTPS: webproxy intercepts the client's CONNECT with a leaf
// of the test proxy CA and hands the requests inside to Torvane as secure-port
// requests; nginx serves the files over TLS with the test PKI's origin leaf.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/end_to_end/end_to_end_fixture.h"
#include "tests/support/test_pki.h"

namespace {

class WebProxyHttps : public EndToEnd {
 protected:
  std::vector<std::string> OriginTlsLeaves() const override { return {"origin"}; }
  bool StartIntercepting() {
    return StartProxy({"--tls-ca-cert", TestPkiFile("proxy-ca.pem"), "--tls-ca-key",
                       TestPkiFile("proxy-ca.key"), "--tls-origin-ca", TestPkiFile("origin-ca.pem"),
                       "--connect-ports", std::to_string(nginx_.TlsPort("origin"))});
  }
  CurlResult GetHttps(const std::string& url) {
    return CurlThrough(proxy_.ProxyUrl(), {url}, {"--cacert", TestPkiFile("proxy-ca.pem")});
  }
  std::string Url(const std::string& path) const {
    return nginx_.TlsUrl("origin", "localhost", path);
  }
};

// One proxy for all steps: a clean ZIP arrives intact, the EICAR ZIP is refused with
// its https URL in the page, the log and the statistics, then refused from the cache
// without the origin being asked.
TEST_P(WebProxyHttps, DownloadsInsideTlsAreScannedRefusedAndRefusedFromTheCache) {
  ASSERT_TRUE(StartIntercepting()) << proxy_.Log();
  CurlResult zip = GetHttps(Url("/clean.zip"));
  ASSERT_EQ(zip.iStatus, 200) << zip.err << proxy_.Log();
  EXPECT_EQ(zip.body, WwwFile("clean.zip"));
  EXPECT_TRUE(WaitForLog("DoVirusScan: No virus detected.")) << TorvaneLog();
  EXPECT_NE(TorvaneLog().find("OnPreProcHeaders: HTTP_PROXY_URI (" +
                              std::to_string(Url("/clean.zip").size() + 1) + ") -> " +
                              Url("/clean.zip") + "\n"),
            std::string::npos)
      << TorvaneLog();

  const std::string url = Url("/eicar.zip");
  CurlResult refused = GetHttps(url);
  EXPECT_EQ(refused.iStatus, 403) << refused.err;
  EXPECT_NE(refused.body.find("Access denied"), std::string::npos) << refused.body;
  EXPECT_NE(refused.body.find("Torvane.Test.EICAR"), std::string::npos) << refused.body;
  EXPECT_NE(refused.body.find(url), std::string::npos) << refused.body;
  ASSERT_TRUE(WaitForCacheEntry(url)) << TorvaneLog();
  EXPECT_TRUE(WaitForLog("-> " + url + ".")) << TorvaneLog();

  CurlResult again = GetHttps(url);
  EXPECT_EQ(again.iStatus, 403);
  EXPECT_NE(again.body.find("Torvane.Test.EICAR"), std::string::npos) << again.body;
  EXPECT_NE(again.body.find(url), std::string::npos) << again.body;
  EXPECT_EQ(nginx_.RequestsFor("/eicar.zip"), 1);

  std::string statistics = MonthlyStatisticsFile(State("statistics/"));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (CountOf(ReadWholeFile(statistics), url) < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(CountOf(ReadWholeFile(statistics), "; " + url + "; 127.0.0.1; anonymous\n"), 2u)
      << ReadWholeFile(statistics);
}

// A browser through the proxy: headless Chromium, which trusts the test proxy CA
// through an NSS database in a HOME of its own, shows a clean page and, for the EICAR
// ZIP, Torvane's refusal page.
TEST_P(WebProxyHttps, ChromiumShowsACleanPageAndTheRefusalPage) {
  ASSERT_TRUE(StartIntercepting()) << proxy_.Log();
  const std::string home = dir_.File("chromium-home");
  const std::string nssdb = "sql:" + home + "/.pki/nssdb";
  std::filesystem::create_directories(home + "/.pki/nssdb");
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"certutil", "-d", nssdb, "-N", "--empty-password"},
        std::vector<std::string>{"certutil", "-d", nssdb, "-A", "-t", "C,,", "-n",
                                 "Torvane test proxy CA", "-i", TestPkiFile("proxy-ca.pem")}}) {
    CommandResult r = RunCommand(command, {{"HOME", home}}, 20000);
    ASSERT_EQ(r.exitCode, 0) << command[3] << ": " << r.err;
  }
  int run = 0;
  auto show = [&](const std::string& url) {
    // A profile of its own for each run; the proxy is used for loopback hosts too.
    std::vector<std::string> argv = {
        "chromium",
        "--headless",
        "--disable-gpu",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--user-data-dir=" + dir_.File("chromium-" + std::to_string(++run)),
        "--proxy-server=" + proxy_.ProxyUrl(),
        "--proxy-bypass-list=<-loopback>",
        "--dump-dom",
        url};
    if (geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");
    CommandResult r = RunCommand(argv, {{"HOME", home}}, 60000);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  };
  std::string clean = show(Url("/index.html"));
  EXPECT_NE(clean.find("Torvane demo origin"), std::string::npos) << clean << proxy_.Log();
  std::string refused = show(Url("/eicar.zip"));
  EXPECT_NE(refused.find("Access denied"), std::string::npos) << refused << proxy_.Log();
  EXPECT_NE(refused.find("Torvane.Test.EICAR"), std::string::npos) << refused;
  EXPECT_NE(proxy_.Log().find("GET " + Url("/eicar.zip") + " -> 403"), std::string::npos)
      << proxy_.Log();
}

INSTANTIATE_TEST_SUITE_P(WebProxy, WebProxyHttps, ::testing::Values("library"), ModeName);

}  // namespace
