// webproxy intercepting TLS, as a process with the host's test filter: nginx serves
// files over TLS with the test PKI's leaves, clients trust the test proxy CA; one
// proxy and one nginx for all cases.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <thread>

#include "tests/host/support/nginx_origin.h"
#include "tests/host/support/raw_client.h"
#include "tests/host/support/tls_client.h"
#include "tests/host/support/webproxy_process.h"
#include "tests/support/filter_fixture.h"
#include "tests/support/test_pki.h"

namespace {

// Both the nginx start and the proxy's --connect-ports list are built from these names, so a test
// can only ask Url or Authority for a leaf that stands here.
const std::vector<std::string> kLeaves = {"origin", "wrong-name", "expired", "self-signed"};

// Fills files so that misplaced bytes show. i * 13 alone would repeat every 256 bytes, and blocks
// swapped at such a distance would compare equal; i / 977 shifts the sequence by one every 977
// bytes. Byte 20 is 260 & 0xff = 4, byte 977 is (12701 + 1) & 0xff = 158.
std::string Pattern(size_t cb) {
  std::string out(cb, '\0');
  for (size_t i = 0; i < cb; ++i) out[i] = static_cast<char>((i * 13 + i / 977) & 0xff);
  return out;
}

// Members are destroyed in reverse order, the proxy first and the directory last, so the served
// files and the logs still exist while both servers are torn down.
struct Servers {
  TempDir dir;
  NginxOrigin nginx;
  WebProxyProcess proxy;
};

class TlsInterceptionTest : public ::testing::Test {
 protected:
  // Runs once before the first case. The order matters: the files are written before the servers
  // that use them start, and nginx is started before its ports are asked for, because the proxy's
  // command line needs them.
  static void SetUpTestSuite() {
    servers_ = new Servers;
    TempDir& dir = servers_->dir;
    mkdir(dir.File("www").c_str(), 0700);
    WriteWholeFile(dir.File("www/page.html"), "<html>a page over TLS</html>\n");
    WriteWholeFile(dir.File("www/data.bin"), Pattern(300 * 1024));
    std::string text;
    // The lines add up to 98890 bytes of repetitive text; the first case asks for it with
    // --compressed and expects a chunked reply.
    for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i) + " of a text file\n";
    WriteWholeFile(dir.File("www/chunked.txt"), text);
    WriteWholeFile(dir.File("bypass.txt"), "# pinned hosts\n127.0.0.1\n*.example.com\n");
    ASSERT_TRUE(servers_->nginx.Start(dir.File("www"), dir.File("nginx"), kLeaves));
    std::string ports;
    for (const std::string& leaf : kLeaves)
      ports += (ports.empty() ? "" : ",") + std::to_string(servers_->nginx.TlsPort(leaf));
    ASSERT_TRUE(servers_->proxy.Start(
        {"--filter", TEST_FILTER_PATH, "--tls-ca-cert", TestPkiFile("proxy-ca.pem"), "--tls-ca-key",
         TestPkiFile("proxy-ca.key"), "--tls-origin-ca", TestPkiFile("origin-ca.pem"),
         "--tls-bypass", dir.File("bypass.txt"), "--connect-ports", ports},
        dir.File("proxy.log"), {{"TEST_FILTER_LOG", dir.File("filter.log")}}))
        << servers_->proxy.Log();
  }
  static void TearDownTestSuite() {
    delete servers_;
    servers_ = nullptr;
  }

  static std::string Url(const std::string& path, const std::string& leaf = "origin",
                         const std::string& host = "localhost") {
    return servers_->nginx.TlsUrl(leaf, host, path);
  }
  static std::string Authority(const std::string& host, const std::string& leaf = "origin") {
    return host + ":" + std::to_string(servers_->nginx.TlsPort(leaf));
  }
  // All URLs go to a single curl run, which lets it reuse a connection. With the default CA a
  // successful transfer also proves interception, since curl then trusts only leaves signed by the
  // proxy's CA.
  static CurlResult Get(const std::vector<std::string>& urls,
                        const std::string& ca = "proxy-ca.pem",
                        std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {"--cacert", TestPkiFile(ca)});
    return CurlThrough(servers_->proxy.ProxyUrl(), urls, extra);
  }
  static std::string Www(const std::string& name) {
    return ReadWholeFile(servers_->dir.File("www/" + name));
  }
  static std::string FilterLog() { return ReadWholeFile(servers_->dir.File("filter.log")); }
  static std::string ProxyLog() { return servers_->proxy.Log(); }
  // The log is written by another process and may lag behind what the client sees, hence polling
  // every 20 ms for up to 10 s. It searches the whole log, earlier cases included, so the text
  // must be unique to the caller's case.
  static bool WaitForProxyLog(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ProxyLog().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  static bool Connect(TlsClient& client, const std::string& authority,
                      const TlsClientOptions& options) {
    std::string szError;
    bool bOk = client.Connect(servers_->proxy.Port(), authority, options, szError);
    EXPECT_TRUE(bOk) << szError << ProxyLog();
    return bOk;
  }

  // Static because gtest builds a new fixture object for each test, while the servers have to
  // outlive them all.
  static Servers* servers_;
};

Servers* TlsInterceptionTest::servers_ = nullptr;

// Downloads, a chunked response, a filter's WriteClient page and its own answer, one
// after another on one intercepted connection; the filter sees secure-port requests
// with their https URL.
TEST_F(TlsInterceptionTest, RequestsInsideGoThroughTheFiltersOnOneConnection) {
  const std::vector<std::string> urls = {Url("/data.bin"), Url("/chunked.txt"),
                                         Url("/data.bin?mode=hold"), Url("/page.html?mode=finish")};
  // -v puts the TLS details and response headers into r.err, where the checks below look for them.
  CurlResult r = Get(urls, "proxy-ca.pem", {"--compressed", "-v"});
  ASSERT_EQ(r.iStatus, 200) << r.err << ProxyLog();
  EXPECT_EQ(r.iConnects, 1) << r.err;
  // Compares the first 2 * 307200 + 98890 = 713290 bytes, the three files in request order; the
  // filter's own page from mode=finish comes after them and is left out.
  EXPECT_EQ(r.body.substr(0, 2 * 300 * 1024 + Www("chunked.txt").size()),
            Www("data.bin") + Www("chunked.txt") + Www("data.bin"));
  EXPECT_NE(r.err.find("Transfer-Encoding: chunked"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("issuer: O=Torvane tests; CN=Torvane test proxy CA"), std::string::npos);
  EXPECT_NE(r.err.find("ALPN: server accepted http/1.1"), std::string::npos) << r.err;
  const std::string log = FilterLog();
  for (const std::string& url : urls) {
    // The newline ends the match, so /data.bin does not find the line of /data.bin?mode=hold. The
    // filter logs PORT later in the same notification, so the first one after this line belongs to
    // this request.
    size_t at = log.find("PREPROC GET " + url + "\n");
    ASSERT_NE(at, std::string::npos) << url << "\n" << log;
    size_t port = log.find("PORT ", at);
    EXPECT_EQ(log.substr(port, log.find('\n', port) - port), "PORT secure") << url;
  }
  EXPECT_NE(ProxyLog().find("GET " + Url("/chunked.txt") + " -> 200"), std::string::npos);
}

// What curl cannot choose: no SNI (the CONNECT's host names the leaf), ALPN of h2 only
// (no protocol: HTTP/1.1), an SNI that names another host than the CONNECT (its leaf,
// and the origin checked for it).
TEST_F(TlsInterceptionTest, LeavesFollowTheConnectOrTheSniAndAlpnIsHttp11Only) {
  // An empty szSni or alpn means that the client sends none; szUrlHost is the host expected in the
  // URL the filter sees.
  struct Case {
    const char* szSni;
    std::vector<std::string> alpn;
    const char* szSubject;
    const char* szAlpn;
    const char* szUrlHost;
  };
  for (const Case& c :
       {Case{"", {}, "/CN=localhost", "", "localhost"},
        Case{"localhost", {"h2"}, "/CN=localhost", "", "localhost"},
        Case{"localhost", {"h2", "http/1.1"}, "/CN=localhost", "http/1.1", "localhost"},
        Case{"origin.test", {"http/1.1"}, "/CN=origin.test", "http/1.1", "origin.test"}}) {
    SCOPED_TRACE(std::string("SNI ") + c.szSni + ", ALPN " + std::to_string(c.alpn.size()));
    TlsClient client;
    ASSERT_TRUE(
        Connect(client, Authority("localhost"), {c.szSni, c.alpn, TestPkiFile("proxy-ca.pem")}));
    EXPECT_EQ(client.PeerSubject(), c.szSubject);
    EXPECT_EQ(client.Alpn(), c.szAlpn);
    // The ALPN count keeps the logged URLs apart: localhost comes with 0, 1 and 2, origin.test
    // with 1.
    const std::string path = std::string("/page.html?alpn=") + std::to_string(c.alpn.size());
    // The second round shows that the session stays open after a response. Host: x differs from
    // every expected URL, so the logged host cannot have come from that field.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(client.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
      std::string response = client.ReadResponse();
      EXPECT_EQ(StatusOf(response), 200) << response;
      EXPECT_EQ(response.substr(0, 9), "HTTP/1.1 ");
      EXPECT_EQ(BodyOf(response), Www("page.html"));
    }
    EXPECT_NE(FilterLog().find("PREPROC GET " + Url(path, "origin", c.szUrlHost) + "\n"),
              std::string::npos)
        << FilterLog();
  }
}

// A bypassed host: the client's TLS reaches the origin, which shows its own certificate.
TEST_F(TlsInterceptionTest, BypassedHostsAreTunnelledBlind) {
  CurlResult r = Get({Url("/page.html", "origin", "127.0.0.1")}, "origin-ca.pem");
  EXPECT_EQ(r.iStatus, 200) << r.err;
  EXPECT_EQ(r.body, Www("page.html"));
  // Exit code 60 is curl's failed certificate check: trusting only the proxy's CA must fail here,
  // as the origin's own certificate comes through.
  EXPECT_EQ(Get({Url("/page.html", "origin", "127.0.0.1")}).iExit, 60);
  TlsClient client;
  ASSERT_TRUE(Connect(client, Authority("127.0.0.1"), {"", {}, TestPkiFile("origin-ca.pem")}));
  EXPECT_EQ(client.PeerIssuer(), "/O=Torvane tests/CN=Torvane test origin CA");
  // The filter log is shared by the suite, so this also requires that no other case sends an
  // intercepted request for 127.0.0.1.
  EXPECT_EQ(FilterLog().find("https://127.0.0.1"), std::string::npos);
}

// Origins whose certificate fails the check: a 502 inside the client's own session,
// naming the reason; never a tunnel.
TEST_F(TlsInterceptionTest, BadOriginCertificatesGet502WithTheReason) {
  for (auto [leaf, reason] : {std::pair{"self-signed", "self-signed certificate"},
                              std::pair{"expired", "certificate has expired"},
                              std::pair{"wrong-name", "hostname mismatch"}}) {
    CurlResult r = Get({Url("/page.html", leaf)});
    // Exit code 0 means curl accepted the proxy's leaf and completed its session, although the
    // proxy rejected the origin's certificate.
    EXPECT_EQ(r.iExit, 0) << leaf << ": " << r.err;
    EXPECT_EQ(r.iStatus, 502) << leaf;
    EXPECT_NE(r.body.find("certificate verify failed: " + std::string(reason)), std::string::npos)
        << leaf << ": " << r.body;
  }
}

// Clients whose handshake fails are logged with the reason and closed.
TEST_F(TlsInterceptionTest, FailedClientHandshakesAreLoggedAndClosed) {
  // The client does not trust the proxy's CA.
  EXPECT_EQ(Get({Url("/page.html", "origin", "origin.test")}, "origin-ca.pem").iExit, 60);
  EXPECT_TRUE(WaitForProxyLog("the TLS handshake for origin.test failed: tlsv1 alert unknown ca"))
      << ProxyLog();
  // Plain HTTP where TLS was due, and a handshake cut off.
  for (auto [bytes, reason] : {std::pair{"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "http request"},
                               std::pair{"\x16\x03\x01\x02\x00\x01", "unexpected eof"}}) {
    RawClient raw(servers_->proxy.Port());
    // Gives each case its own host, cut1.test for "http request" and cut2.test for "unexpected
    // eof", so neither can match the other's log line.
    const std::string authority =
        Authority(std::string("cut") + (reason[0] == 'h' ? "1" : "2") + ".test");
    ASSERT_TRUE(raw.Send("CONNECT " + authority + " HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(raw.ReadMore(10000));
    // The 200 precedes the handshake, so a later failure can only show as a closed connection and
    // a log line.
    EXPECT_EQ(StatusOf(raw.Pending()), 200);
    ASSERT_TRUE(raw.Send(bytes));
    // Ends the input; otherwise the proxy could go on waiting for the rest of the cut-off
    // handshake.
    raw.ShutdownSending();
    EXPECT_TRUE(raw.ClosedWithin(10000));
    EXPECT_TRUE(WaitForProxyLog("the TLS handshake for " +
                                authority.substr(0, authority.find(':')) + " failed: " + reason))
        << ProxyLog();
  }
}

// A CA key that others than its owner may read, one that cannot be read, one of another
// CA: webproxy does not start, and says why.
TEST(TlsInterceptionStart, BadCaKeysAreRefusedAtStart) {
  TempDir dir;
  WriteWholeFile(dir.File("open.key"), ReadWholeFile(TestPkiFile("proxy-ca.key")));
  // Sets the mode explicitly, so the umask has no say in it and the message can be matched with
  // its 0644.
  chmod(dir.File("open.key").c_str(), 0644);
  for (auto [key, message] :
       {std::pair{dir.File("open.key"),
                  "may be read or written by others than its owner (mode 0644)"},
        std::pair{dir.File("missing.key"), "cannot read the CA key"},
        std::pair{TestPkiFile("origin-ca.key"),
                  "the CA key does not belong to the CA certificate"}}) {
    WebProxyProcess proxy;
    EXPECT_FALSE(proxy.Start({"--tls-ca-cert", TestPkiFile("proxy-ca.pem"), "--tls-ca-key", key},
                             dir.File("proxy.log")));
    // A failed Start alone could also mean a proxy that hangs; the exit status 1 shows that it
    // ended by itself.
    EXPECT_EQ(proxy.Child().Wait(10000), 1);
    EXPECT_NE(proxy.Log().find(message), std::string::npos) << proxy.Log();
  }
}

}  // namespace
