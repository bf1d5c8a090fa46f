// icapd run as a process with the host's test filter module, driven by an ICAP
// client of the tests' own: what the filters see, and each kind of answer.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "tests/host/icap/icap_client.h"
#include "tests/host/icap/squid_process.h"
#include "tests/host/support/test_origin.h"
#include "tests/host/support/timed_read.h"
#include "tests/host/support/webproxy_process.h"
#include "tests/support/child_process.h"
#include "tests/support/test_content.h"
#include "tests/support/test_files.h"

namespace {

using Clock = std::chrono::steady_clock;

// Drives a real icapd process over ICAP connections and checks both the answers and what the test
// filter wrote down about its calls. The fixture makes a fresh signature folder for each test, and
// the test starts icapd itself with the options it needs. Requests are built by Respmod and
// Reqmod, adjusted by the test, and sent through a client on the port icapd took. The filter's log
// and data files lie in the fixture's temporary folder; where a log line may follow the answer,
// WaitForFilterLog polls for it. Timing tests set short time-outs and compare against wider
// limits.
class IcapdTest : public ::testing::Test {
 protected:
  // The signatures must exist before Start, which passes this folder to icapd. A failed ASSERT
  // here ends the set-up, and the test body is then not run.
  void SetUp() override {
    CommandResult made = RunCommand(
        {"bash", std::string(PROJECT_SOURCE_DIR) + "/scripts/make-test-signatures.sh", Db()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
  }
  // Tests that stop icapd themselves to check its exit code leave nothing to do here; for the
  // others the process must end before its folder goes.
  void TearDown() override {
    if (icapd_.Running()) icapd_.Stop();
  }

  // Starts icapd with the fixture's filter and signatures, then the extra arguments. The two paths
  // are put into env after the caller's values, so a caller can add variables such as
  // TEST_FILTER_PORTS but cannot move the log that FilterLog reads.
  bool Start(const std::vector<std::string>& extra = {},
             std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args = {"--filter", TEST_FILTER_PATH, "--signatures", Db()};
    args.insert(args.end(), extra.begin(), extra.end());
    env["TEST_FILTER_LOG"] = dir_.File("filter.log");
    env["TORVANE_REGISTRY"] = dir_.File("registry.reg");
    return icapd_.Start(args, dir_.File("icapd.log"), env, ICAPD_PATH);
  }
  std::string Db() const { return dir_.File("db"); }
  std::string FilterLog() const { return ReadWholeFile(dir_.File("filter.log")); }
  std::string FilterData() const { return ReadWholeFile(dir_.File("filter.log.data")); }
  // The search goes on one character after the last hit, so overlapping hits count as well. The
  // text sought must not be empty: find would then match at each position.
  size_t Count(const std::string& text, const std::string& what) const {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // Waits until the filter's log holds the text count times.
  bool WaitForFilterLog(const std::string& text, size_t count = 1) const {
    // More hits than asked for are fine too, so a caller that waits for one request after another
    // must pass the running total, not 1 each time.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      if (Count(FilterLog(), text) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // A response of the given body with a preview of 1024 bytes, the size icapd names in its OPTIONS
  // answer. A longer body is therefore sent in two parts, the second one after a 100 answer.
  IcapRequest Respmod(const std::string& url, const std::string& body) const {
    IcapRequest request;
    request.reqHead = HttpRequestHead(url);
    request.resHead = HttpResponseHead("200 OK", "application/zip", body.size());
    request.body = body;
    request.preview = 1024;
    return request;
  }
  // A request without a body, with a preview of 0. Tests that send a body set both the body and
  // the preview.
  IcapRequest Reqmod(const std::string& url) const {
    IcapRequest request;
    request.szMethod = "REQMOD";
    request.reqHead = HttpRequestHead(url);
    request.preview = 0;
    return request;
  }

  TempDir dir_;
  WebProxyProcess icapd_;
};

TEST_F(IcapdTest, OptionsTellTheServiceAndFollowTheSignatures) {
  ASSERT_TRUE(Start({"--max-connections", "7", "--options-ttl", "90"}));
  IcapClient client(icapd_.Port());
  IcapRequest options;
  // The OPTIONS request is sent with Send and Read instead of Exchange, and icapd must name its
  // limits from the command line: 7 connections and 90 seconds.
  options.szMethod = "OPTIONS";
  options.bAllow204 = false;
  ASSERT_TRUE(client.Send(BuildIcapRequest(options).first));
  IcapAnswer answer = client.Read();
  ASSERT_EQ(answer.iStatus, 200);
  EXPECT_EQ(answer.Field("Methods"), "REQMOD, RESPMOD");
  EXPECT_EQ(answer.Field("Allow"), "204");
  EXPECT_EQ(answer.Field("Preview"), "1024");
  EXPECT_EQ(answer.Field("Transfer-Preview"), "*");
  EXPECT_EQ(answer.Field("Max-Connections"), "7");
  EXPECT_EQ(answer.Field("Options-TTL"), "90");
  // The tag is made of the two numbers of the signature folder. The script's defaults give 62 and
  // 27000; the later call passes 63 and 27001 and the tag becomes TV-63-27001.
  EXPECT_EQ(answer.Field("ISTag"), "\"TV-62-27000\"");
  EXPECT_NE(answer.Field("Service").find("host test filter"), std::string::npos);
  EXPECT_EQ(answer.Field("Encapsulated"), "null-body=0");

  // New signatures make a new ISTag, on the kept connection, in every answer.
  CommandResult made =
      RunCommand({"bash", std::string(PROJECT_SOURCE_DIR) + "/scripts/make-test-signatures.sh",
                  Db(), "63", "27001"});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  // The service is not restarted or signalled. It must notice the new folder by itself, and the
  // pause of a little over a second gives it the time before the next request asks for the tag.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(client.Send(BuildIcapRequest(options).first));
  EXPECT_EQ(client.Read().Field("ISTag"), "\"TV-63-27001\"");
  IcapAnswer reqmod = client.Exchange(Reqmod("http://example.com/"));
  EXPECT_EQ(reqmod.iStatus, 204);
  EXPECT_EQ(reqmod.Field("ISTag"), "\"TV-63-27001\"");
}

TEST_F(IcapdTest, TheRequestHeaderStageSeesTheClientSquidNames) {
  ASSERT_TRUE(Start());
  IcapClient client(icapd_.Port());
  IcapRequest request = Reqmod("http://example.com/a?b=1");
  // The filter must see these two values as the client's address and user, although the connection
  // itself comes from the loopback address.
  request.fields = {"X-Client-IP: 192.0.2.9", "X-Client-Username: alice"};
  EXPECT_EQ(client.Exchange(request).iStatus, 204);
  // Without them the client is the ICAP client itself; an origin-form target is
  // taken with its Host.
  request = Reqmod("");
  request.reqHead = "POST /form HTTP/1.1\r\nHost: example.org:8080\r\n\r\n";
  // A value that does not parse as an address must be ignored rather than handed to the filter, so
  // the log shows the peer's own address and an empty user.
  request.fields = {"X-Client-IP: not-an-address"};
  EXPECT_EQ(client.Exchange(request).iStatus, 204);
  std::string log = FilterLog();
  EXPECT_NE(log.find("PREPROC GET http://example.com/a?b=1\n"
                     "VARS addr=192.0.2.9 user=[alice] server=127.0.0.1\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("PREPROC POST http://example.org:8080/form\n"
                     "VARS addr=127.0.0.1 user=[] server=127.0.0.1\n"),
            std::string::npos)
      << log;
  // Every ICAP request is one request for the filter, with its end.
  EXPECT_EQ(Count(log, "\nEND\n"), 2u) << log;
}

TEST_F(IcapdTest, HttpsRequestsAreSecurePortRequests) {
  // An https URL is what Squid hands on for a request inside a bumped TLS connection.
  const std::string body = "PK\x03\x04" + std::string(100, 'z');
  ASSERT_TRUE(Start());
  {
    // The block closes this connection before icapd is stopped further down, so the stop does not
    // meet an open client.
    IcapClient client(icapd_.Port());
    EXPECT_EQ(client.Exchange(Reqmod("https://origin.test/a.zip")).iStatus, 204);
    EXPECT_EQ(client.Exchange(Respmod("HTTPS://origin.test:8443/b.zip", body)).iStatus, 204);
    EXPECT_EQ(client.Exchange(Reqmod("http://origin.test/c.zip")).iStatus, 204);
  }
  std::string log = FilterLog();
  // The second URL has its scheme in capitals and a port other than 443, so neither the case of
  // the letters nor the port number may decide what counts as secure.
  for (const auto& [url, port] : {std::pair{"https://origin.test/a.zip", "PORT secure\n"},
                                  std::pair{"HTTPS://origin.test:8443/b.zip", "PORT secure\n"},
                                  std::pair{"http://origin.test/c.zip", "PORT nonsecure\n"}}) {
    size_t at = log.find(std::string("PREPROC GET ") + url + "\n");
    ASSERT_NE(at, std::string::npos) << url << log;
    // Both searches start at the request's own line. They agree only if the first PORT line after
    // it is the expected one; if that line held the other value, the second search would run on to
    // a later request or find nothing.
    EXPECT_EQ(log.find("PORT ", at), log.find(port, at)) << url << log;
  }

  // A filter that takes non-secure ports only is not shown the https request.
  ASSERT_EQ(icapd_.Stop(), 0);
  // The second run uses new file names, d.zip and e.zip, so lines left from the first run cannot
  // satisfy or spoil the checks below.
  ASSERT_TRUE(Start({}, {{"TEST_FILTER_PORTS", "nonsecure"}}));
  IcapClient client(icapd_.Port());
  // A request the filter is not shown must still be answered, here with 204 as if it had been
  // passed.
  EXPECT_EQ(client.Exchange(Reqmod("https://origin.test/d.zip")).iStatus, 204);
  EXPECT_EQ(client.Exchange(Reqmod("http://origin.test/e.zip")).iStatus, 204);
  log = FilterLog();
  EXPECT_EQ(log.find("https://origin.test/d.zip"), std::string::npos) << log;
  EXPECT_NE(log.find("PREPROC GET http://origin.test/e.zip\nVARS"), std::string::npos) << log;
}

TEST_F(IcapdTest, RequestsAreAnsweredAsTheFilterDecides) {
  ASSERT_TRUE(Start());
  // One request and its expected answer. No preview means the body is sent whole at once, and no
  // answerBody means the answer must carry no body at all, which is not the same as an empty one.
  struct Case {
    const char* szName;
    std::string url;
    bool bAllow204;
    std::optional<size_t> preview;
    std::optional<std::string> body;
    int iStatus;
    std::string httpHeadStart;
    std::optional<std::string> answerBody;
  };
  // The form has 3011 bytes, so a preview of 1024 does not hold it whole and the rows with a body
  // test a decision taken before or after the rest.
  const std::string form = "name=value&" + std::string(3000, 'f');
  // A 204 is open to icapd either because the client allows it or because the client sent a
  // preview. So with bAllow204 false, the form with a preview gets 204, while the same form sent
  // whole must come back in a 200 with its head and body.
  const Case cases[] = {
      {"passed", "http://example.com/", true, 0, std::nullopt, 204, "", std::nullopt},
      {"answered by the filter", "http://example.com/?mode=finish", true, 0, std::nullopt, 200,
       "HTTP/1.0 200 OK\r\nContent-Length: 11\r\n\r\n", "filter page"},
      {"answered by the filter, body previewed", "http://example.com/?mode=finish", true, 1024,
       form, 200, "HTTP/1.0 200 OK\r\n", "filter page"},
      {"filter error", "http://example.com/?mode=error", true, 0, std::nullopt, 500, "",
       std::nullopt},
      {"header changed by the filter", "http://example.com/?mode=headers", true, 0, std::nullopt,
       200, "GET http://example.com/?mode=headers HTTP/1.1\r\n", std::nullopt},
      {"no 204 allowed, no body", "http://example.com/", false, std::nullopt, std::nullopt, 200,
       "GET http://example.com/ HTTP/1.1\r\n", std::nullopt},
      {"no 204 allowed, after a preview", "http://example.com/", false, 1024, form, 204, "",
       std::nullopt},
      {"no 204 allowed, body sent whole", "http://example.com/", false, std::nullopt, form, 200,
       "GET http://example.com/ HTTP/1.1\r\n", form},
      {"204 allowed, body sent whole", "http://example.com/", true, std::nullopt, form, 204, "",
       std::nullopt},
  };
  // Held by pointer, because the row that gets 500 loses its connection and the rows after it need
  // a new one. The others share one connection, which also shows that it is kept.
  auto client = std::make_unique<IcapClient>(icapd_.Port());
  for (const Case& c : cases) {
    IcapRequest request = Reqmod(c.url);
    request.bAllow204 = c.bAllow204;
    request.preview = c.preview;
    request.body = c.body;
    bool bContinued = false;
    IcapAnswer answer = client->Exchange(request, &bContinued);
    EXPECT_EQ(answer.iStatus, c.iStatus) << c.szName;
    // Only the start of the head is compared. An empty httpHeadStart matches whatever came, so for
    // the 204 and 500 rows the status and the missing body carry the check.
    EXPECT_EQ(answer.httpHead.substr(0, c.httpHeadStart.size()), c.httpHeadStart) << c.szName;
    EXPECT_EQ(answer.body, c.answerBody) << c.szName;
    if (c.iStatus == 500) {
      // An error ends the connection.
      EXPECT_TRUE(client->ClosedWithin(5000)) << c.szName;
      client = std::make_unique<IcapClient>(icapd_.Port());
    }
  }
  // The table compares just the request line for this mode, so the field the filter added is
  // looked for separately.
  IcapRequest changed = Reqmod("http://example.com/?mode=headers");
  EXPECT_NE(client->Exchange(changed).httpHead.find("\r\nX-From-Filter: 1\r\n"), std::string::npos);
}

TEST_F(IcapdTest, ARequestTheFilterChangedGoesOnChangedWithItsBody) {
  ASSERT_TRUE(Start());
  const std::string form = PseudoRandomBytes(5000, 11);
  // Written out in full because the whole changed head is compared below: Range and If-Range must
  // be gone, and Host and Accept must stay byte for byte in their order.
  auto head = [](const std::string& method, const std::string& url) {
    return method + " " + url +
           " HTTP/1.1\r\nHost: example.com\r\nRange: bytes=0-79\r\nIf-Range: \"v1\"\r\n"
           "Accept: */*\r\n\r\n";
  };
  struct Case {
    const char* szName;
    std::string method;
    std::string url;
    std::optional<size_t> preview;
    std::optional<std::string> body;
    bool bContinued;
  };
  // The body has 5000 bytes. A preview of 1024 leaves 3976 to ask for, so a 100 is expected; a
  // preview of 8192 holds it all, and without a preview there is nothing to ask for. In all rows
  // with a body the answer must carry it unchanged.
  const Case cases[] = {
      {"no body", "GET", "http://example.com/a.zip?mode=norange", 0, std::nullopt, false},
      {"body after a preview", "POST", "http://example.com/form?mode=norange", 1024, form, true},
      {"body in its preview", "POST", "http://example.com/form?mode=norange", 8192, form, false},
      {"body without a preview", "POST", "http://example.com/form?mode=norange", std::nullopt, form,
       false},
  };
  IcapClient client(icapd_.Port());
  for (const Case& c : cases) {
    IcapRequest request = Reqmod("");
    request.reqHead = head(c.method, c.url);
    request.preview = c.preview;
    request.body = c.body;
    bool bContinued = false;
    IcapAnswer answer = client.Exchange(request, &bContinued);
    ASSERT_EQ(answer.iStatus, 200) << c.szName;
    EXPECT_EQ(bContinued, c.bContinued) << c.szName;
    EXPECT_EQ(answer.httpHead,
              c.method + " " + c.url + " HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\n\r\n")
        << c.szName;
    EXPECT_EQ(answer.body, c.body) << c.szName;
    // The head starts at offset 0, so the body's offset equals the length of the changed head. An
    // offset still computed from the longer head that came in would fail here.
    std::string encapsulated = "req-hdr=0, " + std::string(c.body ? "req-body=" : "null-body=") +
                               std::to_string(answer.httpHead.size());
    EXPECT_EQ(answer.Field("Encapsulated"), encapsulated) << c.szName;
  }
  // Nothing to remove, or another filter mode: unchanged, 204.
  IcapRequest plain = Reqmod("http://example.com/a.zip?mode=norange");
  plain.body = form;
  plain.preview = 1024;
  // Starts as true, so the false expected below must have been set by Exchange: icapd decided on
  // the preview and never asked for the other 3976 bytes.
  bool bContinued = true;
  EXPECT_EQ(client.Exchange(plain, &bContinued).iStatus, 204);
  EXPECT_FALSE(bContinued);
  // Here the fields are present but the mode is not, so they must stay and the request counts as
  // unchanged.
  IcapRequest ranged = Reqmod("");
  ranged.reqHead = head("GET", "http://example.com/a.zip");
  EXPECT_EQ(client.Exchange(ranged).iStatus, 204);
}

TEST_F(IcapdTest, ThroughSquidTheOriginGetsTheRequestTheFilterChanged) {
  const std::string page = PseudoRandomBytes(300, 12);
  // The origin sends the same full page whatever is asked, also for a request with a Range. The
  // status is therefore 200 in each row, and what the filter did shows only in the requests the
  // origin recorded.
  TestOrigin origin([&](const OriginRequest&, OriginConnection& conn) {
    return conn.Send(PlainResponse(page, "application/octet-stream"));
  });
  ASSERT_TRUE(Start());
  // Squid is given icapd's port on start, so icapd has to be running and its port known first.
  SquidProcess squid;
  ASSERT_TRUE(squid.Start(dir_.File("squid"),
                          "icap://127.0.0.1:" + std::to_string(icapd_.Port()) + "/torvane"))
      << squid.CacheLog();
  const std::string form = PseudoRandomBytes(5000, 13);
  struct Case {
    const char* szPath;
    std::vector<std::string> curl;
    bool bRangeKept;
    std::string body;
  };
  // The first two rows lose their Range through the filter, one on a GET and one on a POST with a
  // body. The last has no mode and shows that Squid and icapd alone leave the field in place.
  const Case cases[] = {
      {"/a.bin?mode=norange", {"-r", "0-79", "-H", "If-Range: \"v1\""}, false, ""},
      {"/form?mode=norange",
       {"-H", "Range: bytes=0-9", "--data-binary", "@" + dir_.File("form")},
       false,
       form},
      {"/a.bin", {"-r", "0-79"}, true, ""},
  };
  // The second row only names this file; curl reads it during the loop, so it must be written
  // before that.
  WriteWholeFile(dir_.File("form"), form);
  for (const Case& c : cases) {
    CurlResult r = CurlThrough(squid.ProxyUrl(), {origin.Url(c.szPath)}, c.curl);
    EXPECT_EQ(r.iStatus, 200) << c.szPath << r.err;
    EXPECT_EQ(r.body, page) << c.szPath;
  }
  std::vector<OriginRequest> seen = origin.Requests();
  // One origin request for each curl run, in the same order, is what lets seen[i] be compared with
  // cases[i]. A repeated or missing request would shift the rows, so the test ends here if the
  // number differs.
  ASSERT_EQ(seen.size(), std::size(cases));
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].szTarget, cases[i].szPath) << seen[i].szHead;
    EXPECT_EQ(seen[i].HasField("Range"), cases[i].bRangeKept) << seen[i].szHead;
    // Only the first row sends this field, and the filter removes it together with Range.
    EXPECT_FALSE(seen[i].HasField("If-Range")) << seen[i].szHead;
    EXPECT_EQ(seen[i].szBody, cases[i].body) << seen[i].szHead;
  }
  squid.Stop();
}

TEST_F(IcapdTest, ResponsesAreAnsweredAsTheFilterDecides) {
  ASSERT_TRUE(Start());
  const std::string body = PseudoRandomBytes(300000, 7);
  std::string upper = body;
  // The cast to unsigned char is needed because the body holds arbitrary bytes and toupper is
  // undefined for negative values other than EOF.
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* szMode;
    bool bAllow204;
    int iStatus;
    bool bContinued;  // icapd asked for the rest after the preview
    std::string httpHeadStart;
    std::optional<std::string> answerBody;
  };
  // The body of 300000 bytes is far beyond the 1024 of the preview, so bContinued tells when icapd
  // made up its mind: it is false where the filter finished or switched raw data off by then, and
  // true where it had to see the rest.
  const Case cases[] = {
      // Each piece handed back unchanged: the answer waits for the end.
      {"", true, 204, true, "", std::nullopt},
      {"", false, 200, true, "HTTP/1.1 200 OK\r\n", body},
      // Raw data switched off at the request header: decided after the preview.
      {"disable", false, 204, false, "", std::nullopt},
      // Held whole and written back at the end.
      {"hold", true, 204, true, "", std::nullopt},
      {"hold", false, 200, true, "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\n", body},
      {"upper", true, 200, true, "HTTP/1.1 200 OK\r\n", upper},
      // Answered by the filter at the first body bytes, or at the request header.
      {"rawfinish", true, 200, false, "HTTP/1.0 403 Forbidden\r\nContent-Length: 6\r\n\r\n",
       "refuse"},
      {"finish", true, 200, false, "HTTP/1.0 200 OK\r\n", "filter page"},
  };
  IcapClient client(icapd_.Port());
  // The number of END lines the filter's log should hold so far, over all rows, since they share
  // one process and one log.
  size_t ends = 0;
  for (const Case& c : cases) {
    std::string url = std::string("http://example.com/file.zip?mode=") + c.szMode;
    IcapRequest request = Respmod(url, body);
    request.bAllow204 = c.bAllow204;
    bool bContinued = false;
    IcapAnswer answer = client.Exchange(request, &bContinued);
    std::string name = std::string(c.szMode) + (c.bAllow204 ? " with" : " without") + " 204";
    EXPECT_EQ(answer.iStatus, c.iStatus) << name;
    EXPECT_EQ(bContinued, c.bContinued) << name;
    EXPECT_EQ(answer.httpHead.substr(0, c.httpHeadStart.size()), c.httpHeadStart) << name;
    EXPECT_EQ(answer.body, c.answerBody) << name;
    // The disable row adds no END to wait for, so the total stays as it was: 2 after the first two
    // rows, still 2 after disable, 3 after the first hold, and 7 after the last row.
    if (std::string(c.szMode) != "disable") ++ends;
    EXPECT_TRUE(WaitForFilterLog("\nEND", ends)) << name;
  }
  // A filter error is answered with 500, and the connection ends.
  IcapAnswer answer = client.Exchange(Respmod("http://example.com/?mode=error", body));
  EXPECT_EQ(answer.iStatus, 500);
  EXPECT_TRUE(client.ClosedWithin(5000));
}

TEST_F(IcapdTest, TheFilterSeesTheHeadWithTheFirstBodyBytesDechunked) {
  ASSERT_TRUE(Start());
  // The head as a proxy's client gets it: hop-by-hop fields gone.
  const std::string kHead =
      "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: 5000\r\n\r\n";
  // Exactly the length the expected head names, so the head and the body can be joined and
  // compared with all the bytes the filter received.
  const std::string body = PseudoRandomBytes(5000, 3);
  struct Case {
    const char* szName;
    std::optional<size_t> preview;
    size_t cbChunk;
    std::string extension;
    bool bContinued;
  };
  // The same body arrives cut in three ways, and neither chunk sizes nor extensions may reach the
  // filter. The first extension has a semicolon inside quotes, which must not be taken for the
  // start of another one. A preview of 10 bytes is less than the first piece has to hold, so icapd
  // must ask for more before it hands anything on.
  const Case cases[] = {
      {"one-byte chunks with extensions", 1024, 1, ";a=b;c=\"d;e\"", true},
      {"a preview smaller than the first piece", 10, 700, "", true},
      {"no preview", std::nullopt, 333, "", false},
  };
  IcapClient client(icapd_.Port());
  for (const Case& c : cases) {
    IcapRequest request = Respmod("http://example.com/p.zip?mode=hold", body);
    // Connection names X-Hop, so both fields belong to the one hop and must be missing from the
    // head the filter gets.
    request.resHead = HttpResponseHead("200 OK", "application/zip", body.size(),
                                       "Connection: keep-alive, X-Hop\r\nX-Hop: 1\r\n");
    request.preview = c.preview;
    request.cbChunk = c.cbChunk;
    request.chunkExtension = c.extension;
    // Without this the held and unchanged response would be answered with 204, and there would be
    // no body to compare.
    request.bAllow204 = false;
    // Removed before each row, so what is read back afterwards was written for this row alone.
    std::remove(dir_.File("filter.log.data").c_str());
    bool bContinued = false;
    IcapAnswer answer = client.Exchange(request, &bContinued);
    EXPECT_EQ(answer.iStatus, 200) << c.szName;
    EXPECT_EQ(bContinued, c.bContinued) << c.szName;
    EXPECT_EQ(answer.body, body) << c.szName;
    // The head as a proxy's client gets it: hop-by-hop fields gone.
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: 5000\r\n\r\n";
    std::string data = FilterData();
    EXPECT_EQ(data, head + body) << c.szName;
  }
  // The first chunk of each response held the head and at least 1024 body bytes.
  std::string log = FilterLog();
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    at = log.find("RAW ", at);
    ASSERT_NE(at, std::string::npos);
    // The number after "RAW " is the size of the piece handed to the filter; the 4 skips that word
    // and its space. At least the head and 1024 body bytes are required, also in the row whose
    // preview had only 10.
    EXPECT_GE(static_cast<size_t>(atoi(log.c_str() + at + 4)), kHead.size() + 1024) << log;
    // Moves past the end of this response, so the next round finds the first piece of the next
    // response and not a later piece of the same one.
    at = log.find("END", at);
  }
}

TEST_F(IcapdTest, APreviewHoldingTheWholeBodyAllows204) {
  ASSERT_TRUE(Start());
  IcapClient client(icapd_.Port());
  // The body has 9 bytes and fits into the preview of 1024. Although the filter holds it and 204
  // is not allowed by the client, the preview itself permits the 204 and no 100 is sent.
  IcapRequest request = Respmod("http://example.com/small?mode=hold", "tiny body");
  request.bAllow204 = false;
  bool bContinued = true;
  EXPECT_EQ(client.Exchange(request, &bContinued).iStatus, 204);
  EXPECT_FALSE(bContinued);
  // A response without a body goes through the filter too.
  request.body.reset();
  request.preview.reset();
  request.bAllow204 = true;
  request.resHead = HttpResponseHead("304 Not Modified", "text/html", std::nullopt);
  EXPECT_EQ(client.Exchange(request).iStatus, 204);
  request.bAllow204 = false;
  IcapAnswer echo = client.Exchange(request);
  EXPECT_EQ(echo.iStatus, 200);
  // With no body in the answer, null-body must stand at the end of the head, just where a body
  // would have started.
  EXPECT_EQ(echo.Field("Encapsulated"),
            "res-hdr=0, null-body=" + std::to_string(echo.httpHead.size()));
  EXPECT_EQ(echo.httpHead.rfind("HTTP/1.1 304 Not Modified\r\n", 0), 0u);
}

TEST_F(IcapdTest, MalformedRequestsGetAnErrorStatusAndTheConnectionEnds) {
  ASSERT_TRUE(Start());
  const std::string reqHead = HttpRequestHead("http://example.com/");
  const std::string resHead = HttpResponseHead("200 OK", "text/plain", 5);
  // Builds the raw text by hand, since these requests break rules that the normal request builder
  // keeps.
  auto respmod = [&](const std::string& encapsulated, const std::string& rest) {
    return "RESPMOD icap://127.0.0.1/torvane ICAP/1.0\r\nHost: h\r\nEncapsulated: " + encapsulated +
           "\r\n\r\n" + rest;
  };
  // The right offsets for the two heads. With a request head of 40 bytes and a response head of 60
  // they would read res-hdr=40 and res-body=100. Rows that use them are wrong in one other place
  // only.
  const std::string offsets = "req-hdr=0, res-hdr=" + std::to_string(reqHead.size()) +
                              ", res-body=" + std::to_string(reqHead.size() + resHead.size());
  struct Case {
    const char* szName;
    std::string request;
    int iStatus;
  };
  // Each row has one fault. In the garbage row the offset of 8 fits the 8 bytes of its head, so
  // the head itself is what fails. The row without ICAP gives its length of 11, because its fourth
  // byte is zero and a plain string would end there.
  const Case cases[] = {
      {"another service", "OPTIONS icap://127.0.0.1/other ICAP/1.0\r\n\r\n", 404},
      {"another method", "GET icap://127.0.0.1/torvane ICAP/1.0\r\n\r\n", 405},
      {"another version", "OPTIONS icap://127.0.0.1/torvane ICAP/1.1\r\n\r\n", 505},
      {"no Encapsulated", "RESPMOD icap://127.0.0.1/torvane ICAP/1.0\r\nHost: h\r\n\r\n", 400},
      {"Encapsulated twice",
       "REQMOD icap://127.0.0.1/torvane ICAP/1.0\r\nEncapsulated: null-body=0\r\n"
       "Encapsulated: null-body=0\r\n\r\n",
       400},
      {"wrong Encapsulated", respmod("res-body=0, res-hdr=10", ""), 400},
      {"offsets that miss the heads",
       respmod("req-hdr=0, res-hdr=10, res-body=" + std::to_string(reqHead.size() + resHead.size()),
               reqHead + resHead + "5\r\nhello\r\n0\r\n\r\n"),
       400},
      {"a garbage response head",
       respmod("res-hdr=0, res-body=8", "garbage\n5\r\nhello\r\n0\r\n\r\n"), 400},
      {"a body that is not chunked", respmod(offsets, reqHead + resHead + "hello"), 400},
      {"a chunk longer than its size",
       respmod(offsets, reqHead + resHead + "3\r\nhello\r\n0\r\n\r\n"), 400},
      {"a bad Preview",
       "RESPMOD icap://127.0.0.1/torvane ICAP/1.0\r\nPreview: many\r\nEncapsulated: " + offsets +
           "\r\n\r\n" + reqHead + resHead + "5\r\nhello\r\n0\r\n\r\n",
       400},
      {"no ICAP at all", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11), 400},
      {"a head too large",
       "OPTIONS icap://127.0.0.1/torvane ICAP/1.0\r\nX: " + std::string(70000, 'x') + "\r\n\r\n",
       400},
  };
  for (const Case& c : cases) {
    // A new connection for each row, as each of these errors must end the one it came on.
    IcapClient client(icapd_.Port());
    ASSERT_TRUE(client.Send(c.request)) << c.szName;
    IcapAnswer answer = client.Read(5000);
    EXPECT_EQ(answer.iStatus, c.iStatus) << c.szName;
    // Even an answer to a request that could not be read must carry the tag and announce the close
    // that follows.
    EXPECT_FALSE(answer.Field("ISTag").empty()) << c.szName;
    EXPECT_EQ(answer.Field("Connection"), "close") << c.szName;
    EXPECT_TRUE(client.ClosedWithin(5000)) << c.szName;
  }
  // The service goes on serving.
  IcapClient client(icapd_.Port());
  // An ordinary request on a new connection shows that none of the rows above has harmed the
  // process.
  EXPECT_EQ(client.Exchange(Reqmod("http://example.com/")).iStatus, 204);
}

TEST_F(IcapdTest, CutOffAndSilentClientsNeverHangTheService) {
  ASSERT_TRUE(Start({"--client-timeout", "0.5", "--idle-timeout", "1"}));
  const std::string body = PseudoRandomBytes(20000, 5);
  // The wire form is in two parts: first goes up to the end of the preview, rest is what the
  // client sends after the 100. Cutting either part at a chosen place gives the cases below.
  IcapWire wire = BuildIcapRequest(Respmod("http://example.com/c.zip?mode=hold", body));
  {
    // Cut off inside the body after the preview: the filter still gets its end.
    IcapClient client(icapd_.Port());
    ASSERT_TRUE(client.Send(wire.first));
    EXPECT_EQ(client.Read().iStatus, 100);
    // Of the nearly 19000 bytes still to come only 5000 are sent, and then the sending side is
    // closed. The client can still read, which is how it gets the 400.
    ASSERT_TRUE(client.Send(wire.rest.substr(0, 5000)));
    client.ShutdownSending();
    IcapAnswer answer = client.Read(5000);
    EXPECT_EQ(answer.iStatus, 400);
    EXPECT_TRUE(client.ClosedWithin(5000));
    EXPECT_TRUE(WaitForFilterLog("\nEND"));
  }
  struct Case {
    const char* szName;
    std::string sent;
    int iStatus;
  };
  // The second row ends 6 bytes after the ICAP head's blank line, so inside the enclosed request
  // head. The third stops 100 bytes short of the end of the preview. The last sends nothing; its 0
  // means that the connection closed without an answer.
  const Case cases[] = {
      {"silent inside the head", "RESPMOD icap://127.0.0.1/torvane ICAP/1.0\r\nHost:", 408},
      {"silent inside the heads", wire.first.substr(0, wire.first.find("\r\n\r\n") + 10), 408},
      {"silent inside the preview", wire.first.substr(0, wire.first.size() - 100), 408},
      {"silent between requests", "", 0},
  };
  for (const Case& c : cases) {
    IcapClient client(icapd_.Port());
    ASSERT_TRUE(client.Send(c.sent)) << c.szName;
    auto started = Clock::now();
    IcapAnswer answer = client.Read(5000);
    EXPECT_EQ(answer.iStatus, c.iStatus) << c.szName;
    EXPECT_TRUE(client.ClosedWithin(5000)) << c.szName;
    // The time-outs are 0.5 s and 1 s, so 4 s leaves ample room on a slow machine while a time-out
    // that never fires still fails.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(4)) << c.szName;
  }
  // One end belongs to the client cut off first. The second comes from the row that stopped inside
  // the preview, the only one of the table whose heads arrived whole.
  EXPECT_TRUE(WaitForFilterLog("\nEND", 2));
}

TEST_F(IcapdTest, AtTheLimitTheConnectionSilentLongestMakesRoomElse503) {
  ASSERT_TRUE(Start({"--max-connections", "2"}));
  // Kept after its request: silent since then.
  IcapClient idle(icapd_.Port());
  EXPECT_EQ(idle.Exchange(Reqmod("http://example.com/")).iStatus, 204);
  // Asked for the rest of a body it does not send yet: busy.
  auto busy = [&](IcapClient& client, const std::string& url) {
    IcapWire wire = BuildIcapRequest(Respmod(url, PseudoRandomBytes(5000, 4)));
    EXPECT_TRUE(client.Send(wire.first));
    EXPECT_EQ(client.Read().iStatus, 100);
    return wire.rest;
  };
  IcapClient first(icapd_.Port());
  std::string firstRest = busy(first, "http://example.com/1.zip");
  // With idle and first open the limit of 2 is reached, so this third connection can be served
  // only if one goes. It has to be idle, which is between requests, and not first, which is inside
  // one.
  IcapClient second(icapd_.Port());
  EXPECT_EQ(second.Exchange(Reqmod("http://example.com/")).iStatus, 204);
  EXPECT_TRUE(idle.ClosedWithin(5000));
  // The line follows the close.
  const auto logged = Clock::now() + std::chrono::seconds(5);
  while (icapd_.Log().find(": closed to make room for a new connection, silent for ") ==
             std::string::npos &&
         Clock::now() < logged)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(icapd_.Log().find(": closed to make room for a new connection, silent for "),
            std::string::npos)
      << icapd_.Log();
  // Now both places are taken by unfinished requests, so there is no connection left that may be
  // closed for another.
  std::string secondRest = busy(second, "http://example.com/2.zip");

  // None silent: a new one is refused.
  IcapClient refused(icapd_.Port());
  ASSERT_TRUE(refused.Send(BuildIcapRequest(Reqmod("http://example.com/")).first));
  EXPECT_EQ(refused.Read().iStatus, 503);
  EXPECT_TRUE(refused.ClosedWithin(5000));
  // The refusal must not have touched the two busy connections: both send their remaining bytes
  // and get their normal 204.
  ASSERT_TRUE(first.Send(firstRest));
  EXPECT_EQ(first.Read().iStatus, 204);
  ASSERT_TRUE(second.Send(secondRest));
  EXPECT_EQ(second.Read().iStatus, 204);
}

TEST_F(IcapdTest, SilentConnectionsNeitherLockClientsOutNorStay) {
  ASSERT_TRUE(Start({"--max-connections", "8", "--client-timeout", "1"}));
  IcapRequest options;
  options.szMethod = "OPTIONS";
  // Kept in a vector so that the connections stay open on this side; when one closes, it is icapd
  // that closed it.
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 60; ++i) {
    // The connections come in turn from two loopback addresses, so the flood is not the work of a
    // single peer.
    silent.push_back(
        std::make_unique<RawClient>(icapd_.Port(), i % 2 == 0 ? "127.0.0.2" : nullptr));
    ASSERT_TRUE(silent.back()->Connected());
    // After 10, 20 and so on up to 60 silent connections, a real client asks for OPTIONS. Far more
    // than the limit of 8 have come by then, yet it must be answered within a second.
    if (i % 10 != 9) continue;
    auto started = Clock::now();
    IcapClient client(icapd_.Port());
    EXPECT_EQ(client.Exchange(options).iStatus, 200) << "after " << i + 1 << " silent ones";
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(1));
  }
  // Those still open end at the client time-out from their accept, not the idle one.
  for (auto& client : silent) EXPECT_TRUE(client->ClosedWithin(3000));
  EXPECT_NE(icapd_.Log().find(": closed, it sent nothing within 1 s"), std::string::npos)
      << icapd_.Log();
}

TEST_F(IcapdTest, OnlyTheClientsAllowedAreServed) {
  ASSERT_TRUE(Start({"--allow", "127.0.0.2/32"}));
  // A peer outside the list is closed before anything is read: its X-Client-IP never
  // reaches the filter.
  IcapRequest forged = Reqmod("http://example.com/Torvane.reload.config");
  forged.fields = {"X-Client-IP: 10.1.2.3"};
  IcapClient outside(icapd_.Port());
  ASSERT_TRUE(outside.Connected());
  // The result is not checked, since icapd may already have closed the connection when the bytes
  // go out.
  outside.Send(BuildIcapRequest(forged).first);
  // A status of 0 means that no answer came: the connection is dropped without even an error
  // status.
  EXPECT_EQ(outside.Read(5000).iStatus, 0);
  EXPECT_TRUE(outside.ClosedWithin(5000));
  EXPECT_NE(icapd_.Log().find("client 127.0.0.1:"), std::string::npos) << icapd_.Log();
  EXPECT_NE(icapd_.Log().find(": closed, an address that --allow does not name"), std::string::npos)
      << icapd_.Log();
  EXPECT_EQ(FilterLog().find("PREPROC"), std::string::npos) << FilterLog();

  IcapClient inside(icapd_.Port(), "127.0.0.2");
  EXPECT_EQ(inside.Exchange(forged).iStatus, 204);
  // From an allowed peer the same field is believed, and the filter sees the address it names.
  EXPECT_NE(FilterLog().find("VARS addr=10.1.2.3 "), std::string::npos) << FilterLog();
}

TEST_F(IcapdTest, ASlowFilterCallHoldsOnlyItsOwnConnection) {
  ASSERT_TRUE(Start());
  IcapClient slow(icapd_.Port());
  ASSERT_TRUE(slow.Send(BuildIcapRequest(Reqmod("http://example.com/?mode=sleep&ms=1500")).first));
  // The clock below must start only when the filter is really inside its sleep, otherwise the
  // other request could be through before the slow call began.
  ASSERT_TRUE(WaitForFilterLog("SLEEP"));
  auto started = Clock::now();
  IcapClient other(icapd_.Port());
  EXPECT_EQ(other.Exchange(Reqmod("http://example.com/")).iStatus, 204);
  // The sleep takes 1500 ms. If calls waited for each other, the second request would take most of
  // that time; under 1000 ms shows that it ran beside the first.
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(1000));
  EXPECT_EQ(slow.Read().iStatus, 204);
}

TEST_F(IcapdTest, StopsCleanlyWhileARequestWaits) {
  ASSERT_TRUE(Start({"--shutdown-timeout", "0.5"}));
  IcapClient idle(icapd_.Port());
  // One connection waits between requests and the other owes the rest of a 50000-byte body, so the
  // stop meets both kinds of waiting.
  IcapClient busy(icapd_.Port());
  IcapWire wire =
      BuildIcapRequest(Respmod("http://example.com/s.zip?mode=hold", PseudoRandomBytes(50000, 9)));
  ASSERT_TRUE(busy.Send(wire.first));
  EXPECT_EQ(busy.Read().iStatus, 100);
  auto started = Clock::now();
  // The stop gives the unfinished request 0.5 s and must then end it. Exit code 0 shows that this
  // was an orderly end, and the limit of 5 s that it did not wait for the missing body.
  EXPECT_EQ(icapd_.Stop(10000), 0);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(idle.ClosedWithin(1000));
  EXPECT_TRUE(busy.ClosedWithin(1000));
  // Read after the process has ended, when the log is complete. The request that was broken off
  // must have had its END, and the filter itself its TERMINATE.
  std::string log = FilterLog();
  EXPECT_NE(log.find("\nEND\n"), std::string::npos) << log;
  EXPECT_NE(log.find("TERMINATE"), std::string::npos) << log;
}

TEST_F(IcapdTest, CountsRequestsByHowTheyEndedAndTellsTheCountsAtTheStop) {
  ASSERT_TRUE(Start());
  // Three requests on this connection end up in 2xx: the OPTIONS, the passed REQMOD and the
  // RESPMOD. The page the filter answered itself is also a 200 but is counted as filter_finished,
  // so the log must say 3 and 1, not 4.
  IcapClient client(icapd_.Port());
  IcapRequest options;
  options.szMethod = "OPTIONS";
  EXPECT_EQ(client.Exchange(options).iStatus, 200);
  EXPECT_EQ(client.Exchange(Reqmod("http://example.com/")).iStatus, 204);
  EXPECT_EQ(client.Exchange(Reqmod("http://example.com/?mode=finish")).iStatus, 200);
  EXPECT_EQ(
      client.Exchange(Respmod("http://example.com/a.zip", "PK" + std::string(3000, 'z'))).iStatus,
      204);
  // The 405 closes its connection, so it gets one of its own. This makes the 4xx count 1 and the
  // connections 2.
  IcapClient wrong(icapd_.Port());
  ASSERT_TRUE(wrong.Send("GET icap://127.0.0.1/torvane ICAP/1.0\r\n\r\n"));
  EXPECT_EQ(wrong.Read(5000).iStatus, 405);
  // The counts are written as the process stops, so the log has to be read after that.
  ASSERT_EQ(icapd_.Stop(), 0);
  std::string log = icapd_.Log();
  EXPECT_NE(log.find("counted requests 1xx 0, 2xx 3, 3xx 0, 4xx 1, 5xx 0, filter_finished 1, "
                     "error 0, timed_out 0; "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("; 2 connections\n"), std::string::npos) << log;
}

}  // namespace

namespace {

// A held response trickles while the filter blocks in a call (a scan): icapd answers
// early, 200 with the HTTP head and a chunked body of the pieces; then the rest and the
// last chunk, or after a detection the connection closed without the last chunk, which
// makes Squid cut its client short.
TEST_F(IcapdTest, AHeldResponseTricklesAsAnEarlyAnswerWhileTheFilterBlocks) {
  ASSERT_TRUE(Start());
  const std::string body = PseudoRandomBytes(3000, 9);
  struct Case {
    const char* szMode;
    TimedRead read;
  };
  // The two rows run at the same time to save waiting. The vector must not grow once the threads
  // run, because each thread holds a reference to its own element and writes its result there;
  // join comes before the results are read.
  std::vector<Case> cases = {{"trickle", {}}, {"tricklecut", {}}};
  std::vector<std::thread> clients;
  for (Case& c : cases) {
    clients.emplace_back([&] {
      IcapRequest request =
          Respmod(std::string("http://example.com/f.zip?mode=") + c.szMode + "&ms=1500", body);
      // Without a preview the whole body goes out in the first part, so the client has no 100 to
      // wait for and can just read and take times.
      request.preview.reset();
      RawClient client(icapd_.Port());
      const auto start = Clock::now();
      client.Send(BuildIcapRequest(request).first);
      c.read = ReadTimed(client, start, 1200, 2500);
    });
  }
  for (std::thread& t : clients) t.join();
  for (const Case& c : cases) {
    const std::string& bytes = c.read.bytes;
    ASSERT_EQ(bytes.compare(0, 15, "ICAP/1.0 200 OK"), 0) << c.szMode << ": " << bytes;
    // The answer has two heads, one after the other: the ICAP head up to its blank line, then the
    // HTTP head it encloses. The 4 steps over the blank line, so each size is also the offset at
    // which the next part starts.
    const size_t cbIcapHead = bytes.find("\r\n\r\n") + 4;
    EXPECT_NE(bytes.find("res-body="), std::string::npos) << c.szMode;
    const size_t cbHttpHead = bytes.find("\r\n\r\n", cbIcapHead) + 4;
    EXPECT_EQ(bytes.compare(cbIcapHead, 17, "HTTP/1.1 200 OK\r\n"), 0) << c.szMode;
    // The filter blocks for 1500 ms. A first byte before 800 ms, and at least 20 bytes of chunked
    // body by the mark at 1200 ms, can only have been sent while it was still blocking.
    EXPECT_LT(c.read.firstMs, 800) << c.szMode;
    EXPECT_GE(c.read.cbAtMark, cbHttpHead + 20) << c.szMode;
    // Stays 0 unless Dechunk reaches the last chunk, which tells a complete body from one that was
    // cut.
    size_t cbUsed = 0;
    const std::string got = Dechunk(bytes.substr(cbHttpHead), &cbUsed);
    if (std::string(c.szMode) == "trickle") {
      EXPECT_EQ(got, body);
      EXPECT_GT(cbUsed, 0u);
    } else {
      EXPECT_TRUE(c.read.bClosed);
      EXPECT_EQ(cbUsed, 0u);
      // The client must have less than the whole body, and what it has must be the unchanged
      // beginning of it.
      EXPECT_LT(got.size(), body.size());
      EXPECT_EQ(got, body.substr(0, got.size()));
    }
  }
  // Both rows must have trickled according to the filter as well, so the early bytes are its
  // doing.
  EXPECT_TRUE(WaitForFilterLog("TRICKLED ", 2)) << FilterLog();
}

// A held body released with WriteClient goes out while the call writes it: icapd keeps
// no copy of a large answer until the call returns.
TEST_F(IcapdTest, ALargeReleaseGoesOutWhileTheFilterWritesIt) {
  ASSERT_TRUE(Start());
  const std::string body = PseudoRandomBytes(3000000, 10);
  IcapRequest request = Respmod("http://example.com/f.zip?mode=hold", body);
  // With 204 allowed, a body that is held and written back unchanged would be answered with 204.
  // Ruling that out makes all 3000000 bytes pass through icapd.
  request.bAllow204 = false;
  IcapClient client(icapd_.Port());
  IcapAnswer answer = client.Exchange(request);
  EXPECT_EQ(answer.iStatus, 200);
  // Compared with == inside EXPECT_TRUE, so a failure prints the size received and not two bodies
  // of 3 MB.
  EXPECT_TRUE(answer.body == body) << (answer.body ? answer.body->size() : 0) << " bytes";
}

}  // namespace
