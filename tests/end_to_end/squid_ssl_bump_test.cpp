// Torvane behind Squid over HTTPS: Squid built with OpenSSL bumps the client's
// CONNECT with a certificate of the test proxy CA and hands the requests inside to
// icapd with Torvane.so; nginx serves the files over TLS with the test PKI's leaves,
// and Squid finds origin.test through a hosts file of its own.
#include <chrono>
#include <thread>

#include "tests/end_to_end/squid_icap_fixture.h"
#include "tests/support/test_pki.h"

namespace {

class SquidSslBump : public SquidIcap {
 protected:
  SquidSslBump() : SquidIcap(kSquidOpenSslProgram) {}

  std::vector<std::string> OriginTlsLeaves() const override {
    return {"origin", "wrong-name", "expired", "self-signed"};
  }
  bool StartBumping() {
    WriteWholeFile(dir_.File("hosts"), "127.0.0.1 origin.test bypass.origin.test\n");
    WriteWholeFile(dir_.File("tls-bypass.txt"), ".bypass.origin.test\n");
    return StartIcapd() && StartSquid({{"SQUID_BUMP_CA_CERT", TestPkiFile("proxy-ca.pem")},
                                       {"SQUID_BUMP_CA_KEY", TestPkiFile("proxy-ca.key")},
                                       {"SQUID_BUMP_BYPASS", dir_.File("tls-bypass.txt")},
                                       {"SQUID_BUMP_ORIGIN_CA", TestPkiFile("origin-ca.pem")},
                                       {"SQUID_CERTGEN", kSquidOpenSslCertgen},
                                       {"SQUID_HOSTS_FILE", dir_.File("hosts")}});
  }
  // Through Squid, trusting only the CA named (the proxy's, unless said otherwise).
  CurlResult GetHttps(const std::string& url, const std::string& ca = "proxy-ca.pem") {
    return Get(url, {"--cacert", TestPkiFile(ca)});
  }
  std::string Url(const std::string& path, const std::string& leaf = "origin",
                  const std::string& host = "origin.test") const {
    return nginx_.TlsUrl(leaf, host, path);
  }
};

// One Squid for all cases: each start costs seconds.
TEST_P(SquidSslBump, BumpedDownloadsAreScannedBypassedOnesTunnelledBadOriginsRefused) {
  ASSERT_TRUE(StartBumping()) << icapd_.Log() << squid_.CacheLog();
  // Spliced: the client's TLS session reaches the origin, which only the origin's
  // CA vouches for, and nothing inside it is scanned.
  const std::string bypassed = Url("/eicar.exe", "origin", "bypass.origin.test");
  CurlResult tunnelled = GetHttps(bypassed, "origin-ca.pem");
  EXPECT_EQ(tunnelled.iStatus, 200) << tunnelled.err;
  EXPECT_EQ(tunnelled.body, WwwFile("eicar.exe"));
  EXPECT_EQ(GetHttps(bypassed).iExit, 60) << "the proxy's CA vouched for a bypassed host";
  // A bumped host, in turn, has the proxy's certificate.
  EXPECT_EQ(GetHttps(Url("/page.html"), "origin-ca.pem").iExit, 60);
  EXPECT_EQ(IcapdLine("REQMOD", bypassed), "");

  // Squid verifies the origin before it bumps the client's session, and answers the
  // request inside it with its own error page; the request reaches neither icapd nor
  // the origin.
  struct Case {
    const char* szLeaf;
    const char* szReason;
  };
  for (const Case& c : {Case{"self-signed", "X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT"},
                        Case{"expired", "X509_V_ERR_CERT_HAS_EXPIRED"},
                        Case{"wrong-name", "SQUID_X509_V_ERR_DOMAIN_MISMATCH"}}) {
    const std::string url = Url("/clean.zip", c.szLeaf);
    CurlResult r = GetHttps(url);
    EXPECT_EQ(r.iStatus, 503) << c.szLeaf << ": " << r.err;
    EXPECT_NE(r.body.find("ERR_SECURE_CONNECT_FAIL"), std::string::npos) << c.szLeaf << r.body;
    EXPECT_NE(r.body.find(c.szReason), std::string::npos) << c.szLeaf << r.body;
    EXPECT_EQ(IcapdLine("REQMOD", url), "") << c.szLeaf;
    EXPECT_EQ(TorvaneLog().find(url), std::string::npos) << c.szLeaf;
  }
  EXPECT_EQ(nginx_.RequestsFor("/clean.zip"), 0);

  CurlResult zip = GetHttps(Url("/clean.zip"));
  ASSERT_EQ(zip.iStatus, 200) << zip.err << squid_.CacheLog();
  EXPECT_EQ(zip.body, WwwFile("clean.zip"));
  EXPECT_TRUE(WaitForLog(kCleanScan)) << TorvaneLog();
  // What the filter was given: the https URL, as the client asked for it.
  EXPECT_NE(TorvaneLog().find("OnPreProcHeaders: HTTP_PROXY_URI (" +
                              std::to_string(Url("/clean.zip").size() + 1) + ") -> " +
                              Url("/clean.zip") + "\n"),
            std::string::npos)
      << TorvaneLog();

  const std::string url = Url("/eicar.zip");
  CurlResult refused = GetHttps(url);
  EXPECT_EQ(refused.iStatus, 403);
  EXPECT_NE(refused.body.find("Access denied"), std::string::npos) << refused.body;
  EXPECT_NE(refused.body.find("Torvane.Test.EICAR"), std::string::npos) << refused.body;
  EXPECT_NE(refused.body.find(url), std::string::npos) << refused.body;
  ASSERT_TRUE(WaitForCacheEntry(url)) << TorvaneLog();
  // The log reaches its file a tick of the debugging thread after the cache file.
  EXPECT_TRUE(WaitForLog("-> " + url + ".")) << TorvaneLog();

  // Again: refused from the cache at the request, the origin not asked.
  CurlResult again = GetHttps(url);
  EXPECT_EQ(again.iStatus, 403);
  EXPECT_NE(again.body.find("Torvane.Test.EICAR"), std::string::npos) << again.body;
  EXPECT_NE(again.body.find(url), std::string::npos) << again.body;
  EXPECT_EQ(nginx_.RequestsFor("/eicar.zip"), 1);
  EXPECT_NE(IcapdLine("REQMOD", url).find("-> 200"), std::string::npos) << icapd_.Log();

  // Both refusals are counted with the https URL.
  std::string statistics = MonthlyStatisticsFile(State("statistics/"));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (CountOf(ReadWholeFile(statistics), url) < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(CountOf(ReadWholeFile(statistics), "; " + url + "; 127.0.0.1; anonymous\n"), 2u)
      << ReadWholeFile(statistics);
}

INSTANTIATE_TEST_SUITE_P(Squid, SquidSslBump, ::testing::Values("library"), ModeName);

}  // namespace
