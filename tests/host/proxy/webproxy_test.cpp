// webproxy as a process with the host's test filter: what the filter is shown and
// what its answers do, framing, keep-alive, tunnels, error pages, limits, stops.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "tests/host/support/raw_client.h"
#include "tests/host/support/test_origin.h"
#include "tests/host/support/timed_read.h"
#include "tests/host/support/webproxy_process.h"
#include "tests/support/filter_fixture.h"

namespace {

// The value depends on the index alone, so test and origin build the same bytes separately, and a
// shorter pattern is a prefix of a longer one. The i / 251 term breaks the 256-byte period that i
// * 7 would have: byte 0 is 0, but byte 256 is (1792 + 1) & 0xff = 1. A body with 256 bytes lost
// or doubled therefore doesn't compare equal. The bytes include zero, CR and LF, so the result has
// to be handled by length, not as a C string.
std::string Pattern(size_t cb) {
  std::string out(cb, '\0');
  for (size_t i = 0; i < cb; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return out;
}

// Steps on by one character after a hit, so overlapping matches count too: "aa" is found twice in
// "aaa". It matches plain substrings and knows nothing of lines or field names.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// "/file/N" serves N pattern bytes; anything else a short text.
bool ServeFiles(const OriginRequest& req, OriginConnection& conn) {
  // Compared whole, so a query after this target would miss it. The 304 carries neither a body nor
  // a Content-Length; the proxy has to know from the status that nothing follows the head.
  if (req.szTarget == "/not-modified")
    return conn.Send("HTTP/1.1 304 Not Modified\r\nETag: \"1\"\r\n\r\n");
  size_t at = req.szTarget.find("/file/");
  // HEAD announces the length a GET would have and sends no body. The rest of the target is copied
  // into the field as it is, so a HEAD target must be a bare "/file/N" without a query.
  if (at != std::string::npos && req.szMethod == "HEAD") {
    return conn.Send("HTTP/1.1 200 OK\r\nContent-Length: " + req.szTarget.substr(at + 6) +
                     "\r\n\r\n");
  }
  // stoul stops at the first character that isn't a digit, so the query meant for the filter does
  // no harm here: "/file/300000?mode=pass" gives 300000. It throws if no digit follows "/file/".
  if (at != std::string::npos)
    return conn.Send(PlainResponse(Pattern(std::stoul(req.szTarget.substr(at + 6))),
                                   "application/octet-stream"));
  return conn.Send(PlainResponse("hello from the origin"));
}

// Gives each test a fresh directory and a proxy process of its own. A test sets up its origin,
// calls StartProxy, sends requests and then compares three views: what the client got, what the
// origin recorded and what the filter wrote to its log. As proxy is declared after dir, it is
// destroyed first, while the directory with its log files still exists.
class WebProxyTest : public ::testing::Test {
 protected:
  // Puts the test filter first and the test's own options after it, so an extra "--filter" adds a
  // second mention rather than replacing the first. Tests stream proxy.Log() into the assertion,
  // as a failed start is otherwise hard to explain.
  bool StartProxy(std::vector<std::string> extra = {},
                  std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args = {"--filter", TEST_FILTER_PATH};
    args.insert(args.end(), extra.begin(), extra.end());
    // Set after the caller's variables were taken over, so the log path is this one whatever env
    // holds. FilterLog and FilterData depend on that.
    env["TEST_FILTER_LOG"] = dir.File("filter.log");
    return proxy.Start(args, dir.File("proxy.log"), env);
  }
  std::string FilterLog() { return ReadWholeFile(dir.File("filter.log")); }
  // The bytes the filter was shown, kept apart from the event log. After a single request they are
  // the response head followed directly by the body, which is how the tests split them.
  std::string FilterData() { return ReadWholeFile(dir.File("filter.log.data")); }
  // The filter runs in the proxy's process and may write a line after the client already has its
  // response, so tests wait here before they judge the log. It polls every 20 ms until the text
  // occurs at least count times; more is also a success, so an exact number needs a Count
  // afterwards. False means the time ran out.
  bool WaitForFilterLog(const std::string& text, size_t count = 1, int ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Count(FilterLog(), text) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  TempDir dir;
  WebProxyProcess proxy;
};

TEST_F(WebProxyTest, RelaysDownloadIntactAndShowsFiltersTheResponse) {
  TestOrigin origin(ServeFiles);
  ASSERT_TRUE(StartProxy()) << proxy.Log();
  // The mode travels in the URL: the filter acts on it, while the origin gets it as part of the
  // target and ServeFiles ignores it.
  std::string url = origin.Url("/file/300000?mode=pass");
  CurlResult r = CurlThrough(proxy.ProxyUrl(), {url});
  ASSERT_EQ(r.iStatus, 200) << r.err;
  EXPECT_EQ(r.body, Pattern(300000));
  // The last body byte can reach curl before the end of the request is logged; reading the log
  // without this wait would be a race.
  ASSERT_TRUE(WaitForFilterLog("END"));

  std::string log = FilterLog();
  // Position 0, not just found: nothing may be logged ahead of the filter's start.
  EXPECT_EQ(log.find("START\n"), 0u);
  EXPECT_NE(log.find("PREPROC GET " + url + "\n"), std::string::npos);
  EXPECT_NE(log.find("VARS addr=127.0.0.1 user=[] server=127.0.0.1\n"), std::string::npos);
  // The size the filter is told it needs is one more than the URL's length, which leaves room for
  // the terminating zero.
  EXPECT_NE(log.find("PROBE unknown=1413 small=122 needed=" + std::to_string(url.size() + 1)),
            std::string::npos);
  // These two lines work as a pair. A missing RAW makes find return npos, which would pass here,
  // but then rfind gives npos as well and the next line fails. Together they prove that RAW
  // occurs, after the first PREPROC and before the first END.
  EXPECT_LT(log.find("PREPROC"), log.find("RAW"));
  EXPECT_LT(log.rfind("RAW"), log.find("END"));
  EXPECT_EQ(log.find("CONTEXT-NOT-NULL"), std::string::npos);

  // The head the filter saw is the one the client got: hop-by-hop fields replaced.
  std::string data = FilterData();
  // The status line with its CR LF is 17 characters long. This is an assertion that stops the
  // test, because the split into head and body below makes no sense on other data.
  ASSERT_EQ(data.compare(0, 17, "HTTP/1.1 200 OK\r\n"), 0) << data.substr(0, 200);
  std::string head = data.substr(0, data.find("\r\n\r\n") + 4);
  EXPECT_NE(head.find("Content-Length: 300000\r\n"), std::string::npos);
  // The count would include a "Proxy-Connection:" field as well, since that contains the same
  // text. One hit thus means a single field of either kind.
  EXPECT_EQ(Count(head, "Connection:"), 1u);
  EXPECT_EQ(data.substr(head.size()), Pattern(300000));

  // The origin got an origin-form HTTP/1.1 request without the proxy's fields.
  std::vector<OriginRequest> seen = origin.Requests();
  ASSERT_EQ(seen.size(), 1u);
  // The client asked with the absolute URL; the origin must see path and query without scheme and
  // authority.
  EXPECT_EQ(seen[0].szTarget, "/file/300000?mode=pass");
  EXPECT_EQ(seen[0].szVersion, "HTTP/1.1");
  EXPECT_EQ(seen[0].Field("Host"), "127.0.0.1:" + std::to_string(origin.Port()));
  EXPECT_FALSE(seen[0].HasField("Proxy-Connection"));
}

TEST_F(WebProxyTest, ChunkedResponseReachesFiltersAsContent) {
  // 2 + 5000 + 4 = 5006 bytes. The origin cuts them into chunks of 2, 0xfa0 = 4000 and 0x3ec =
  // 1004, which must add up to the same 5006; a change of the length here means new chunk sizes
  // and offsets below.
  const std::string content = "MZ" + Pattern(5000) + "tail";
  TestOrigin origin([&](const OriginRequest&, OriginConnection& conn) {
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: x/y\r\n\r\n";
    // Chunk boundaries that a filter must never see: a 2-byte chunk, an extension, a trailer.
    out += "2\r\n" + content.substr(0, 2) + "\r\n";
    out += "fa0;ext=1\r\n" + content.substr(2, 4000) + "\r\n";
    out += "3ec\r\n" + content.substr(4002) + "\r\n0\r\nX-Trailer: 1\r\n\r\n";
    conn.Send(out);
    return true;
  });
  ASSERT_TRUE(StartProxy()) << proxy.Log();
  RawClient client(proxy.Port());
  // A raw client, because curl would remove the chunk framing and hide whether the proxy's own
  // framing is well formed.
  ASSERT_TRUE(client.Send("GET " + origin.Url("/c") + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The client gets it chunked anew, in chunks of the host's own.
  EXPECT_EQ(Dechunk(BodyOf(client.ReadResponse())), content);
  ASSERT_TRUE(WaitForFilterLog("END"));
  std::string data = FilterData();
  std::string head = data.substr(0, data.find("\r\n\r\n") + 4);
  // The filter gets the content without chunk framing, so the head it sees must not announce any.
  // The next check then finds the 5006 bytes directly after that head, with no size lines,
  // extension or trailer between them.
  EXPECT_EQ(head.find("chunked"), std::string::npos) << head;
  EXPECT_EQ(data.substr(head.size()), content);
}

// Computes what the filter's "upper" mode should deliver. The cast to unsigned char is needed
// because Pattern yields bytes above 0x7f, and toupper is undefined for negative values other than
// EOF.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

// "/chunked" and "/close" serve content chunked and ended by the origin's close.
bool ServeWithoutLength(const std::string& content, const OriginRequest& req,
                        OriginConnection& conn) {
  // Matched by prefix, since the tests append "?mode=..." to the path. A target that doesn't match
  // gets the answer ended by the close.
  if (req.szTarget.starts_with("/chunked")) return conn.Send(ChunkedResponse(content, "x/y", 3000));
  conn.Send("HTTP/1.1 200 OK\r\nContent-Type: x/y\r\n\r\n" + content);
  // False makes the origin close the connection. With neither a length nor chunks in the head,
  // that close is what marks the end of the body.
  return false;
}

TEST_F(WebProxyTest, BodiesWithoutLengthGoChunkedAndKeepTheConnection) {
  // 20006 bytes, which the chunked path sends in pieces of 3000: six full ones and a last one of
  // 2006. The host's chunks to the client needn't have the same sizes, so the test compares the
  // joined content.
  const std::string content = "MZ" + Pattern(20000) + "tail";
  TestOrigin origin([&](const OriginRequest& req, OriginConnection& conn) {
    return ServeWithoutLength(content, req, conn);
  });
  ASSERT_TRUE(StartProxy()) << proxy.Log();
  for (std::string path : {"/chunked", "/close"}) {
    // Passed on, held to the end and written with WriteClient, replaced piece by
    // piece, and seen by no filter (the host frames it itself).
    for (std::string mode : {"pass", "hold", "upper", "disable"}) {
      std::string url = origin.Url(path + "?mode=" + mode);
      std::string expected = mode == "upper" ? Upper(content) : content;
      RawClient client(proxy.Port());
      // The second round is the real proof of the framing: if the first response ended a byte
      // early or late, the next head would start in the wrong place.
      for (int i = 0; i < 2; ++i) {  // the second request on the same connection
        ASSERT_TRUE(client.Send("GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n")) << url << i;
        std::string response = client.ReadResponse();
        std::string head = response.substr(0, response.find("\r\n\r\n") + 4);
        EXPECT_EQ(Count(head, "Transfer-Encoding: chunked\r\n"), 1u) << url << head;
        EXPECT_NE(head.find("Connection: keep-alive\r\n"), std::string::npos) << url << head;
        EXPECT_EQ(head.find("Content-Length"), std::string::npos) << url << head;
        size_t cbUsed = 0;
        // Compared inside EXPECT_TRUE so that a failure prints the URL and not two binary bodies
        // of 20 KB.
        EXPECT_TRUE(Dechunk(BodyOf(response), &cbUsed) == expected) << url << i;
        // Dechunk reports how many bytes the framing took up, through the last chunk. Equality
        // with the body's size means the last chunk came and nothing trails it.
        EXPECT_EQ(cbUsed, BodyOf(response).size()) << url << i;
      }
      // An HTTP/1.0 client gets the content as it is, ended by the close.
      RawClient old(proxy.Port());
      // HTTP/1.0 has no chunked coding, so the proxy must drop the framing for this client even
      // where the origin used it.
      ASSERT_TRUE(old.Send("GET " + url + " HTTP/1.0\r\n\r\n"));
      std::string response = old.ReadUntilClosed();
      EXPECT_EQ(response.find("chunked"), std::string::npos) << url;
      EXPECT_NE(response.find("Connection: close\r\n"), std::string::npos) << url;
      EXPECT_TRUE(BodyOf(response) == expected) << url;
    }
  }
  // curl reads the chunks as any client would and keeps its one connection.
  CurlResult r = CurlThrough(proxy.ProxyUrl(),
                             {origin.Url("/chunked?mode=hold"), origin.Url("/close?mode=upper")});
  ASSERT_EQ(r.iExit, 0) << r.err;
  // Two URLs over one connection: curl could go on to the second because the last chunk told it
  // where the first response ended.
  EXPECT_EQ(r.iConnects, 1);
  EXPECT_TRUE(r.body == content + Upper(content));
}

TEST_F(WebProxyTest, FilteredResponsesWithoutLengthEndingBadlyHaveNoLastChunk) {
  const std::string content = Pattern(9000);
  TestOrigin origin([&](const OriginRequest& req, OriginConnection& conn) {
    std::string chunked = ChunkedResponse(content, "x/y", 3000);
    // Rebuilds the beginning of chunked by hand: its head and the first chunk, 0xbb8 = 3000 bytes.
    // It has to match ChunkedResponse byte for byte in length, because "/slow" later sends what
    // remains after first.size().
    std::string first = chunked.substr(0, chunked.find("\r\n\r\n") + 4) + "bb8\r\n" +
                        content.substr(0, 3000) + "\r\n";
    if (req.szTarget.starts_with("/cut")) {
      // One whole chunk and part of the next, then the origin's close.
      conn.Send(first + "bb8\r\n" + content.substr(3000, 1000));
      return false;
    }
    if (req.szTarget.starts_with("/slow")) {
      // One chunk, and the others a while later.
      conn.Send(first);
      // The pause lets the first chunk get to the filter by itself. Were all three sent at once,
      // they could arrive in a single read and the number of bytes passed on before the filter's
      // error would not be predictable.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return conn.Send(chunked.substr(first.size()));
    }
    return ServeWithoutLength(content, req, conn);
  });
  ASSERT_TRUE(StartProxy()) << proxy.Log();
  struct Case {
    std::string path;
    std::string content;  // what the client gets, in whole chunks
  };
  // For "/cut" the client gets what arrived before the close, 3000 + 1000 = 4000 bytes, whether
  // the filter passed the data on or held it. For "/slow" it keeps the first 3000, passed on
  // before the filter reported its error.
  for (const Case& c : {Case{"/cut?mode=pass", content.substr(0, 4000)},
                        Case{"/cut?mode=hold", content.substr(0, 4000)},
                        Case{"/slow?mode=rawerror", content.substr(0, 3000)}}) {
    RawClient client(proxy.Port());
    ASSERT_TRUE(client.Send("GET " + origin.Url(c.path) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Read up to the close, because a response without its last chunk has no end of its own.
    std::string response = client.ReadUntilClosed();
    EXPECT_NE(response.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << c.path;
    size_t cbUsed = 0;
    std::string got = Dechunk(BodyOf(response), &cbUsed);
    // The sizes are compared first: a wrong length gives a readable message, which the comparison
    // of the content below doesn't.
    EXPECT_EQ(got.size(), c.content.size()) << c.path;
    EXPECT_TRUE(got == c.content) << c.path;
    // Dechunk leaves 0 here when no last chunk was found. A last chunk would tell the client that
    // the 4000 or 3000 bytes are the complete body.
    EXPECT_EQ(cbUsed, 0u) << c.path << ": the client must see the response cut short";
  }
  // A page of the filter's own with its Content-Length goes as it is.
  RawClient refused(proxy.Port());
  ASSERT_TRUE(refused.Send("GET " + origin.Url("/chunked?mode=rawfinish") +
                           " HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The whole stream is compared, so neither the origin's head nor any chunk framing may surround
  // the filter's page.
  EXPECT_EQ(refused.ReadUntilClosed(), "HTTP/1.0 403 Forbidden\r\nContent-Length: 6\r\n\r\nrefuse");
}

TEST_F(WebProxyTest, ChunkedResponseNoFilterLooksAtGoesOnChunkedAndKeepsTheConnection) {
  const std::string content = Pattern(70000) + "end";
  TestOrigin origin([&](const OriginRequest&, OriginConnection& conn) {
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // A small chunk of 0x10 = 16 bytes, then the other 69987 in one chunk whose size line reads
    // "11163". The content has 70003 bytes in total.
    out += "10\r\n" + content.substr(0, 16) + "\r\n";
    std::string rest = content.substr(16);
    char szSize[16];
    snprintf(szSize, sizeof szSize, "%zx", rest.size());
    out += std::string(szSize) + "\r\n" + rest + "\r\n0\r\n\r\n";
    return conn.Send(out);
  });
  ASSERT_TRUE(StartProxy()) << proxy.Log();
  // The filter switches its raw-data notification off: nobody looks at the bytes.
  CurlResult r =
      CurlThrough(proxy.ProxyUrl(), {origin.Url("/c?mode=disable"), origin.Url("/d?mode=disable")},
                  {"--raw", "-i"});
  ASSERT_EQ(r.iExit, 0) << r.err;
  EXPECT_EQ(r.iConnects, 1);
  // With --raw curl leaves the chunk framing in its output and -i adds the heads, so both
  // responses can be counted in r.body.
  EXPECT_EQ(Count(r.body, "Transfer-Encoding: chunked\r\n"), 2u) << r.body.substr(0, 300);
  EXPECT_EQ(Count(r.body, "Connection: keep-alive\r\n"), 2u);
  // curl without --raw de-chunks: the content arrives whole, twice.
  EXPECT_EQ(
      CurlThrough(proxy.ProxyUrl(), {origin.Url("/e?mode=disable"), origin.Url("/f?mode=disable")})
          .body,
      content + content);
}

TEST_F(WebProxyTest, KeepAliveToClientAndOrigin) {
  TestOrigin origin(ServeFiles);
  ASSERT_TRUE(StartProxy()) << proxy.Log();
  // Plain, held-and-written, and replaced-by-filter responses all keep the connection.
  CurlResult r =
      CurlThrough(proxy.ProxyUrl(), {origin.Url("/file/1000"), origin.Url("/file/70000?mode=hold"),
                                     origin.Url("/text?mode=upper"), origin.Url("/file/10")});
  ASSERT_EQ(r.iExit, 0) << r.err;
  // The expected body is in the order of the URLs. The third part is the origin's short text in
  // capitals, replaced by the filter.
  EXPECT_EQ(r.body, Pattern(1000) + Pattern(70000) + "HELLO FROM THE ORIGIN" + Pattern(10));
  EXPECT_EQ(r.iConnects, 1);
  // Checked before the raw clients below send more requests. One origin connection for four
  // requests means that each response was read to its exact end before the connection was used
  // again.
  EXPECT_EQ(origin.ConnectionCount(), 1);
  EXPECT_EQ(origin.RequestCount(), 4);

  // Responses without a body by their method or status keep the connection too.
  RawClient bodiless(proxy.Port());
  // HEAD goes with a target whose answer names a length of 500, GET with the 304. The comparisons
  // go through std::string because == on two char pointers would compare addresses.
  for (const char* szRequest : {"HEAD ", "GET "}) {
    std::string target = std::string(szRequest) == "HEAD " ? "/file/500" : "/not-modified";
    ASSERT_TRUE(bodiless.Send(szRequest + origin.Url(target) + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    // The second argument tells the reader that this answers a HEAD; otherwise it would wait for
    // the 500 bytes that Content-Length names and that never follow.
    std::string response = bodiless.ReadResponse(10000, std::string(szRequest) == "HEAD ");
    EXPECT_NE(response.find(szRequest == std::string("HEAD ") ? "Content-Length: 500\r\n"
                                                              : "HTTP/1.1 304 Not Modified\r\n"),
              std::string::npos)
        << response;
    EXPECT_EQ(BodyOf(response), "");
  }
  // A third request on the same connection: stray body bytes after either earlier response would
  // turn up here in front of the head.
  ASSERT_TRUE(bodiless.Send("GET " + origin.Url("/file/7") + " HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(BodyOf(bodiless.ReadResponse()), Pattern(7));

  // Pipelined requests on one raw connection, answered in order.
  RawClient client(proxy.Port());
  // Both requests leave in one Send, so the proxy may read the second along with the first and has
  // to keep those bytes until the first is answered. The bodies differ in length, so swapped
  // answers would be noticed.
  ASSERT_TRUE(client.Send("GET " + origin.Url("/file/5") + " HTTP/1.1\r\nHost: a\r\n\r\nGET " +
                          origin.Url("/file/6") + " HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(BodyOf(client.ReadResponse()), Pattern(5));
  EXPECT_EQ(BodyOf(client.ReadResponse()), Pattern(6));
}

TEST_F(WebProxyTest, RequestBodiesAreRelayed) {
  TestOrigin origin([](const OriginRequest& req, OriginConnection& conn) {
    return conn.Send(PlainResponse(req.szMethod + ":" + req.szBody));
  });
  ASSERT_TRUE(StartProxy()) << proxy.Log();
  std::string big = Pattern(200000);
  // Turns the pattern into lower-case letters, for example 7 into 'h' and 255 into 'v' (255 % 26 =
  // 21). The echoed body is then plain text.
  for (char& c : big) c = static_cast<char>('a' + (static_cast<unsigned char>(c) % 26));
  WriteWholeFile(dir.File("upload"), big);
  CurlResult posted = CurlThrough(proxy.ProxyUrl(), {origin.Url("/post")},
                                  {"--data-binary", "@" + dir.File("upload")});
  EXPECT_EQ(posted.body, "POST:" + big) << posted.err;
  // The header makes curl send the body in chunks instead of with a length. As the origin echoes
  // method and body, a changed method or framing left in the body would show in the comparison.
  CurlResult chunked = CurlThrough(
      proxy.ProxyUrl(), {origin.Url("/put")},
      {"-X", "PUT", "-H", "Transfer-Encoding: chunked", "--data-binary", "@" + dir.File("upload")});
  EXPECT_EQ(chunked.body, "PUT:" + big) << chunked.err;

  // A client that waits for "100 Continue" before it sends its body gets it from the proxy.
  RawClient client(proxy.Port());
  ASSERT_TRUE(
      client.Send("POST " + origin.Url("/expect") +
                  " HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  // The interim answer has to come while the body is still unsent: the client sends its four bytes
  // after this read, so a proxy that waited for them first would leave both sides waiting.
  EXPECT_EQ(client.ReadResponse(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.Send("body"));
  EXPECT_EQ(BodyOf(client.ReadResponse()), "POST:body");
}

TEST_F(WebProxyTest, FilterAnswersAndEndings) {
  TestOrigin origin(ServeFiles);
  ASSERT_TRUE(StartProxy()) << proxy.Log();

  // Finished at the request header: the filter's page, no origin request.
  RawClient finish(proxy.Port());
  finish.Send("GET " + origin.Url("/x?mode=finish") + " HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(finish.ReadUntilClosed(), "HTTP/1.0 200 OK\r\nContent-Length: 11\r\n\r\nfilter page");
  EXPECT_EQ(origin.RequestCount(), 0);

  // An error at the request header: a 500 page naming it, connection closed.
  CurlResult error = CurlThrough(proxy.ProxyUrl(), {origin.Url("/x?mode=error")});
  EXPECT_EQ(error.iStatus, 500);
  EXPECT_NE(error.body.find("(8)"), std::string::npos) << error.body;

  // Finished at the first body chunk: the filter's page instead of the response.
  CurlResult refused = CurlThrough(proxy.ProxyUrl(), {origin.Url("/file/100?mode=rawfinish")});
  EXPECT_EQ(refused.iStatus, 403);
  EXPECT_EQ(refused.body, "refuse");

  // Header fields the filter adds reach the client and the origin.
  CurlResult headers = CurlThrough(proxy.ProxyUrl(), {origin.Url("/h?mode=headers")}, {"-i"});
  EXPECT_NE(headers.body.find("X-Test-Filter: yes\r\n"), std::string::npos) << headers.body;
  ASSERT_EQ(origin.RequestCount(), 2);
  EXPECT_EQ(origin.Requests()[1].Field("X-From-Filter"), "1");

  // Those it removes (any letter case, every field of the name) do not: the origin
  // answers with the whole body.
  CurlResult whole = CurlThrough(proxy.ProxyUrl(), {origin.Url("/file/300?mode=norange")},
                                 {"-H", "range: bytes=0-1", "-H", "If-Range: \"e\""});
  EXPECT_EQ(whole.body, Pattern(300));
  ASSERT_EQ(origin.RequestCount(), 3);
  const OriginRequest changed = origin.Requests()[2];
  EXPECT_FALSE(changed.HasField("Range")) << changed.szHead;
  EXPECT_FALSE(changed.HasField("If-Range")) << changed.szHead;

  // Every request got its end-of-request notification.
  EXPECT_TRUE(WaitForFilterLog("END", 5));
}

TEST_F(WebProxyTest, DisabledNotificationsAreNotSent) {
  TestOrigin origin(ServeFiles);
  ASSERT_TRUE(StartProxy()) << proxy.Log();
  CurlResult r = CurlThrough(proxy.ProxyUrl(), {origin.Url("/file/2000?mode=disable")});
  EXPECT_EQ(r.body, Pattern(2000));
  CurlResult after = CurlThrough(proxy.ProxyUrl(), {origin.Url("/file/3")});
  EXPECT_EQ(after.body, Pattern(3));
  // This END can come from the second request alone, as the first one switched its notifications
  // off. The log is complete enough to judge once it is there.
  ASSERT_TRUE(WaitForFilterLog("END"));
  std::string log = FilterLog();
  // Nothing of the first request was shown to the filter after its header.
  size_t second = log.find("PREPROC", log.find("PREPROC") + 1);
  ASSERT_NE(second, std::string::npos) << log;
  // The part before the second PREPROC belongs to the first request. The single END counted next
  // shows that switching off applies to one request: the second, without a mode, is reported
  // again.
  EXPECT_EQ(log.substr(0, second).find("RAW"), std::string::npos) << log;
  EXPECT_EQ(Count(log, "END"), 1u);
}

TEST_F(WebProxyTest, ErrorPages) {
  uint16_t wClosedPort = 0;
  // Listening first yields a port number that was free a moment ago; after the close a connection
  // to it is refused, which gives the "cannot be reached" case.
  close(ListenOnLoopback(wClosedPort));  // nothing listens there any more
  TestOrigin origin([](const OriginRequest& req, OriginConnection& conn) {
    if (req.szTarget == "/broken") return conn.Send("NOT HTTP AT ALL\r\n\r\n");
    // Held for 20 s, far beyond the 0.5 s the proxy allows the origin, so the 504 comes from the
    // proxy's timeout and not from the origin's close.
    conn.Hold(20000);  // never answers
    return false;
  });
  ASSERT_TRUE(StartProxy({"--origin-timeout", "0.5"})) << proxy.Log();

  struct Case {
    std::string request;
    int iStatus;
    std::string reason;
  };
  std::string closedUrl = "http://127.0.0.1:" + std::to_string(wClosedPort) + "/";
  // The client's own mistakes get 400, an origin that is unreachable or talks nonsense 502, and a
  // silent one 504. Each reason is a part of the page's text, and the 504 one repeats the value
  // given to --origin-timeout.
  for (const Case& c : {
           Case{"GARBAGE\r\n\r\n", 400, "malformed request"},
           Case{"GET /local HTTP/1.1\r\nHost: a\r\n\r\n", 400, "not an absolute http URL"},
           Case{"GET " + closedUrl + " HTTP/1.1\r\nHost: a\r\n\r\n", 502, "cannot be reached"},
           Case{"GET " + origin.Url("/broken") + " HTTP/1.1\r\n\r\n", 502, "malformed response"},
           Case{"GET " + origin.Url("/silent") + " HTTP/1.1\r\n\r\n", 504,
                "did not answer within 0.5 s"},
           Case{"CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n", 400, "no port"},
       }) {
    RawClient client(proxy.Port());
    ASSERT_TRUE(client.Send(c.request));
    std::string response = client.ReadUntilClosed();
    EXPECT_EQ(StatusOf(response), c.iStatus) << c.request << response;
    EXPECT_NE(response.find(c.reason), std::string::npos) << response;
  }
  // The malformed request never reached the filters; the five others ended there.
  EXPECT_TRUE(WaitForFilterLog("END", 5));
  // The wait accepts five or more; this exact count shows that "GARBAGE" was answered without a
  // PREPROC.
  EXPECT_EQ(Count(FilterLog(), "PREPROC"), 5u);
}

// Status lines as origins send them: without a reason phrase (and its space), as
// browsers take them, or with an empty one; a status code that is not three digits
// stays malformed.
TEST_F(WebProxyTest, StatusLinesWithoutAReasonPhrase) {
  struct Case {
    std::string statusLines;   // what the origin sends before its fields
    const char* szClientGets;  // the status line the client gets
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200", "HTTP/1.1 200 OK"},
      {"HTTP/1.1 200 ", "HTTP/1.1 200 OK"},
      {"HTTP/1.0 404", "HTTP/1.1 404 Not Found"},
      {"HTTP/1.1 299", "HTTP/1.1 299 "},
      {"HTTP/1.1 100\r\n\r\nHTTP/1.1 200", "HTTP/1.1 200 OK"},
      {"HTTP/1.1 200 Fine", "HTTP/1.1 200 Fine"},
      {"HTTP/1.1 20", "HTTP/1.1 502 Bad Gateway"},
      {"HTTP/1.1 2000", "HTTP/1.1 502 Bad Gateway"},
      {"HTTP/1.1 200x", "HTTP/1.1 502 Bad Gateway"},
  };
  TestOrigin origin([&](const OriginRequest& req, OriginConnection& conn) {
    const Case& c = cases.at(std::stoul(req.szTarget.substr(1)));
    return conn.Send(c.statusLines + "\r\nContent-Length: 4\r\n\r\nbody");
  });
  ASSERT_TRUE(StartProxy()) << proxy.Log();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].statusLines);
    RawClient client(proxy.Port());
    ASSERT_TRUE(client.Send("GET " + origin.Url("/" + std::to_string(i)) +
                            " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
    const std::string response = client.ReadUntilClosed();
    EXPECT_EQ(response.substr(0, response.find("\r\n")), cases[i].szClientGets) << response;
    if (StatusOf(response) != 502) {
      EXPECT_EQ(BodyOf(response), "body");
    }
  }
}

TEST_F(WebProxyTest, IdleAndSlowClientsAreClosed) {
  TestOrigin origin(ServeFiles);
  // Both timeouts are short, as the cases below fall under different ones: a connection with no
  // request under way, and a request head that isn't finished.
  ASSERT_TRUE(StartProxy({"--idle-timeout", "0.3", "--client-timeout", "0.3"})) << proxy.Log();
  RawClient kept(proxy.Port());
  ASSERT_TRUE(kept.Send("GET " + origin.Url("/file/3") + " HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(BodyOf(kept.ReadResponse()), Pattern(3));
  EXPECT_TRUE(kept.ClosedWithin(5000));  // idle after its response

  RawClient partial(proxy.Port());
  // The head breaks off inside a field and lacks its empty line. A request has begun, so the
  // client is told with a 408 page.
  ASSERT_TRUE(partial.Send("GET " + origin.Url("/file/3") + " HTTP/1.1\r\nHost:"));
  EXPECT_EQ(StatusOf(partial.ReadUntilClosed(5000)), 408);

  RawClient silent(proxy.Port());
  // An empty result alone could also mean that the 5 s ran out with the connection still open; the
  // next line tells the two apart.
  EXPECT_EQ(silent.ReadUntilClosed(5000), "");
  EXPECT_TRUE(silent.ClosedWithin(1));  // closed, without a page
}

// At the connection limit the connection that has waited longest for a request (idle
// between requests, or with none sent yet) is closed to make room; only when none
// waits does a new connection get 503.
TEST_F(WebProxyTest, ConnectionLimitClosesTheLongestSilentFirst) {
  TestOrigin origin(ServeFiles);
  ASSERT_TRUE(StartProxy({"--max-connections", "2"})) << proxy.Log();
  auto busy = [&](RawClient& client) {
    return client.Send("GET " + origin.Url("/file/1?mode=sleep&ms=2000") +
                       " HTTP/1.1\r\nHost: a\r\n\r\n");
  };
  RawClient kept(proxy.Port());
  ASSERT_TRUE(kept.Send("GET " + origin.Url("/file/4") + " HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(BodyOf(kept.ReadResponse()), Pattern(4));
  // A moment for each to begin its wait: the idle one first, then the silent one.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  RawClient silent(proxy.Port());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  RawClient first(proxy.Port());  // beyond the limit: the idle one makes room
  ASSERT_TRUE(busy(first));
  EXPECT_TRUE(kept.ClosedWithin(5000));
  CurlResult second = CurlThrough(proxy.ProxyUrl(), {origin.Url("/file/5")});
  EXPECT_EQ(second.body, Pattern(5)) << second.err;  // the silent one made room
  EXPECT_EQ(silent.ReadUntilClosed(5000), "");
  RawClient third(proxy.Port());
  ASSERT_TRUE(busy(third));
  ASSERT_TRUE(WaitForFilterLog("SLEEP", 2));
  // Both connections are busy: nobody waits to be closed.
  CurlResult refused = CurlThrough(proxy.ProxyUrl(), {origin.Url("/file/6")});
  EXPECT_EQ(refused.iStatus, 503);
  EXPECT_NE(refused.body.find("already serves 2 connections"), std::string::npos) << refused.body;
  EXPECT_EQ(BodyOf(first.ReadResponse()), Pattern(1));
  EXPECT_GE(Count(proxy.Log(), "to make room for a new connection"), 2u) << proxy.Log();
}

TEST_F(WebProxyTest, ClientGoneDuringHeldDownloadEndsTheRequest) {
  TestOrigin origin([](const OriginRequest&, OriginConnection& conn) {
    // Announces 1000000 bytes and sends 1000, so the download is certainly unfinished when the
    // client leaves.
    conn.Send("HTTP/1.0 200 OK\r\nContent-Length: 1000000\r\n\r\n" + Pattern(1000));
    conn.Hold(20000);  // the rest never comes
    return false;
  });
  ASSERT_TRUE(StartProxy()) << proxy.Log();
  {
    RawClient client(proxy.Port());
    ASSERT_TRUE(client.Send("GET " + origin.Url("/slow?mode=hold") + " HTTP/1.1\r\n\r\n"));
    // The client must stay until the filter has got data; leaving earlier would test a request
    // that ended before anything was held.
    ASSERT_TRUE(WaitForFilterLog("RAW"));
  }  // the client goes away while the filter holds the response
  // The 5 s limit is well below the 20 s the origin holds on. An END in that time must therefore
  // stem from the client's leaving. As the filter holds the data, the proxy can't count on a
  // failed write to notice it.
  EXPECT_TRUE(WaitForFilterLog("END", 1, 5000)) << FilterLog();
}

TEST_F(WebProxyTest, ConnectTunnelsToEchoServer) {
  EchoServer echo;
  // The echo server's port is known only at run time, so it is added to the ports allowed for
  // CONNECT.
  ASSERT_TRUE(StartProxy({"--connect-ports", "443," + std::to_string(echo.Port())})) << proxy.Log();
  RawClient client(proxy.Port());
  std::string authority = "127.0.0.1:" + std::to_string(echo.Port());
  // "early bytes|" follows the head in the same Send, before the 200 has come, so the proxy may
  // read tunnel data together with the request.
  ASSERT_TRUE(client.Send("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                          "\r\n\r\nearly bytes|"));
  std::string established = client.ReadResponse();
  EXPECT_EQ(StatusOf(established), 200) << established;
  // The length 16 (6 + 1 + 4 + 5) is given because the text contains a zero byte, at which a plain
  // C string would end. The empty line inside it must not be taken for the end of a head.
  ASSERT_TRUE(client.Send(std::string("binary\0\r\n\r\nbytes", 16)));
  // Closing the client's side ends the tunnel, and with it the request: the END waited for next
  // depends on this.
  client.Close();
  ASSERT_TRUE(WaitForFilterLog("END"));
  EXPECT_NE(FilterLog().find("PREPROC CONNECT " + authority + "\n"), std::string::npos);

  // Echoed bytes come back through the tunnel.
  RawClient second(proxy.Port());
  second.Send("CONNECT " + authority + " HTTP/1.1\r\n\r\n");
  ASSERT_EQ(StatusOf(second.ReadResponse()), 200);
  second.Send("ping through the tunnel");
  std::string echoed;
  // The tunnel stays open, so there is no close to read up to. Each call collects what arrives in
  // 100 ms, up to 50 times, until the 23 bytes of the message are there.
  for (int i = 0; i < 50 && echoed.size() < 23; ++i) echoed += second.ReadUntilClosed(100);
  EXPECT_EQ(echoed, "ping through the tunnel");
}

TEST_F(WebProxyTest, CleanStopFinishesRequestsInFlight) {
  TestOrigin origin([](const OriginRequest&, OriginConnection& conn) {
    // Ten of the 20 bytes, then a pause of 800 ms in which the test sends SIGTERM, then the other
    // ten.
    conn.Send("HTTP/1.0 200 OK\r\nContent-Length: 20\r\n\r\n0123456789");
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    conn.Send("abcdefghij");
    return false;
  });
  // Named twice, the filter is still started and terminated once.
  ASSERT_TRUE(StartProxy({"--filter", TEST_FILTER_PATH})) << proxy.Log();
  RawClient idle(proxy.Port());  // a connection between requests closes at once
  RawClient busy(proxy.Port());
  ASSERT_TRUE(busy.Send("GET " + origin.Url("/slow") + " HTTP/1.1\r\n\r\n"));
  // RAW proves that the response is under way; a signal sent before that could reach the proxy
  // ahead of the request.
  ASSERT_TRUE(WaitForFilterLog("RAW"));
  proxy.Child().Signal(SIGTERM);
  EXPECT_TRUE(idle.ClosedWithin(2000));
  EXPECT_EQ(BodyOf(busy.ReadResponse()), "0123456789abcdefghij");
  EXPECT_EQ(proxy.Child().Wait(20000), 0) << proxy.Log();
  std::string log = FilterLog();
  // A missing END fails here, as npos is not less than anything. A missing TERMINATE would pass,
  // and the exact count below catches that.
  EXPECT_LT(log.find("END"), log.find("TERMINATE"));
  EXPECT_EQ(Count(log, "START"), 1u);
  EXPECT_EQ(Count(log, "TERMINATE"), 1u);
  EXPECT_NE(proxy.Log().find("stopped"), std::string::npos);
}

TEST_F(WebProxyTest, FilterWhoseStartFailsIsNotUsed) {
  TestOrigin origin(ServeFiles);
  ASSERT_TRUE(StartProxy({}, {{"TEST_FILTER_FAIL_START", "1"}})) << proxy.Log();
  EXPECT_NE(proxy.Log().find("not used: GetFilterVersion failed"), std::string::npos)
      << proxy.Log();
  EXPECT_EQ(CurlThrough(proxy.ProxyUrl(), {origin.Url("/file/9")}).body, Pattern(9));
  // The proxy is stopped before the log is compared, since a TERMINATE line would be written
  // during the stop.
  EXPECT_EQ(proxy.Stop(), 0);
  EXPECT_EQ(FilterLog(), "START\n");  // no notification, no TerminateFilter
}

TEST_F(WebProxyTest, ResponsesEndedByTheOrigin) {
  TestOrigin origin([](const OriginRequest& req, OriginConnection& conn) {
    if (req.szTarget == "/eof") {
      conn.Send("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end");
    } else {
      // Promises 100 bytes and sends ten before the close, unlike "/eof", where the close is the
      // regular end of the body.
      conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
    }
    return false;
  });
  ASSERT_TRUE(StartProxy()) << proxy.Log();
  CurlResult eof = CurlThrough(proxy.ProxyUrl(), {origin.Url("/eof")});
  EXPECT_EQ(eof.iExit, 0) << eof.err;
  EXPECT_EQ(eof.body, "until the end");
  CurlResult cut = CurlThrough(proxy.ProxyUrl(), {origin.Url("/cut")});
  EXPECT_EQ(cut.iExit, 18) << cut.err;  // partial file: the client sees the cut
  EXPECT_TRUE(WaitForFilterLog("END", 2));
}

}  // namespace

namespace {

TEST_F(WebProxyTest, FilterCallThatBlocksNeverHoldsUpOtherConnections) {
  TestOrigin origin(ServeFiles);
  // One event loop: both connections are served by it.
  ASSERT_TRUE(StartProxy({"--loops", "1"})) << proxy.Log();
  RawClient blocked(proxy.Port());
  ASSERT_TRUE(blocked.Send("GET " + origin.Url("/file/8?mode=sleep&ms=3000") +
                           " HTTP/1.1\r\nHost: a\r\n\r\n"));
  // From here on the filter sits in its 3 s sleep, so the requests below really run beside a
  // blocked call.
  ASSERT_TRUE(WaitForFilterLog("SLEEP"));
  for (int i = 0; i < 3; ++i) {
    CurlResult other =
        CurlThrough(proxy.ProxyUrl(), {origin.Url("/file/" + std::to_string(i + 1))});
    EXPECT_EQ(other.body, Pattern(i + 1)) << other.err;
  }
  // WOKE is logged when the sleep is over. Its absence after three complete responses shows they
  // didn't wait, provided they took less than the 3 s together; a shorter sleep would make this
  // check fragile.
  EXPECT_EQ(Count(FilterLog(), "WOKE"), 0u) << "the other requests waited for the blocked call";
  EXPECT_EQ(BodyOf(blocked.ReadResponse()), Pattern(8));
}

TEST_F(WebProxyTest, KeptOriginConnectionsAreSharedAndNeverCarryAnUnaskedResponse) {
  const std::string unasked = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nunasked!";
  TestOrigin origin([&](const OriginRequest& req, OriginConnection& conn) {
    // Three ways to spoil a kept connection: a second response in the same Send, one that comes
    // 100 ms later when the connection may already be idle, and an HTTP/1.0 keep-alive answer
    // followed by the same late bytes.
    if (req.szTarget == "/together") return conn.Send(PlainResponse("first") + unasked);
    if (req.szTarget == "/later" || req.szTarget == "/doubt") {
      conn.Send(
          req.szTarget == "/later"
              ? PlainResponse("first")
              : "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\nfirst");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return conn.Send(unasked);
    }
    return conn.Send(PlainResponse("answer to " + req.szTarget));
  });
  ASSERT_TRUE(StartProxy()) << proxy.Log();

  // Separate clients share the kept connection (one on another event loop takes it
  // over once its own loop has left it idle for a moment).
  EXPECT_EQ(CurlThrough(proxy.ProxyUrl(), {origin.Url("/a")}).body, "answer to /a");
  // Gives the loop that holds the connection time to offer it to the others; the next client may
  // be served by a different loop.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(CurlThrough(proxy.ProxyUrl(), {origin.Url("/b")}).body, "answer to /b");
  EXPECT_EQ(origin.ConnectionCount(), 1);

  // After bytes nobody asked for, or an answer whose framing is in doubt, the next
  // request goes on a new connection and gets its own answer.
  for (const char* szCase : {"/together", "/later", "/doubt"}) {
    int cBefore = origin.ConnectionCount();
    EXPECT_EQ(CurlThrough(proxy.ProxyUrl(), {origin.Url(szCase)}).body, "first") << szCase;
    // Longer than the origin's 100 ms, so the unasked bytes have arrived before the next request
    // looks for a connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // The origin compares targets whole, so "/after/later" gets the ordinary answer, which names
    // its own target. Receiving "unasked!" instead would show up at once.
    std::string next = std::string("/after") + szCase;
    EXPECT_EQ(CurlThrough(proxy.ProxyUrl(), {origin.Url(next)}).body, "answer to " + next);
    // One more connection, not two: the spoiled answer itself came over the connection kept from
    // before, and the request after it needed a new one.
    EXPECT_EQ(origin.ConnectionCount(), cBefore + 1) << szCase;
  }
}

TEST_F(WebProxyTest, StopNeverTerminatesAFilterWithACallInside) {
  struct Case {
    int iSleepMs;
    const char* szShutdownTimeout;
    bool bTerminated;
  };
  // In the first case the 1.5 s call returns within the 10 s allowed, so the filter is terminated
  // afterwards. In the second the call would take 8 s and the proxy gives up after 0.5 s, leaving
  // the filter without its TerminateFilter call.
  for (const Case& c : {Case{1500, "10", true}, Case{8000, "0.5", false}}) {
    SCOPED_TRACE(c.iSleepMs);
    // A directory and a process for each case, in place of the fixture's, so that the second case
    // doesn't find SLEEP or TERMINATE in the log of the first.
    TempDir caseDir;
    TestOrigin origin(ServeFiles);
    WebProxyProcess stopping;
    ASSERT_TRUE(stopping.Start(
        {"--filter", TEST_FILTER_PATH, "--shutdown-timeout", c.szShutdownTimeout},
        caseDir.File("proxy.log"), {{"TEST_FILTER_LOG", caseDir.File("filter.log")}}));
    RawClient client(stopping.Port());
    ASSERT_TRUE(client.Send("GET " +
                            origin.Url("/file/3?mode=sleep&ms=" + std::to_string(c.iSleepMs)) +
                            " HTTP/1.1\r\n\r\n"));
    // WaitForFilterLog reads the fixture's directory, so the wait is written out here: at most 500
    // rounds of 10 ms. The signal must not be sent before the call is inside the filter.
    for (int i = 0;
         i < 500 && ReadWholeFile(caseDir.File("filter.log")).find("SLEEP") == std::string::npos;
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stopping.Child().Signal(SIGTERM);
    // Giving up on a blocked filter still counts as an orderly stop: the exit code is 0 in both
    // cases.
    EXPECT_EQ(stopping.Child().Wait(30000), 0) << stopping.Log();
    std::string log = ReadWholeFile(caseDir.File("filter.log"));
    if (c.bTerminated) {
      // Needs to stop the test on failure: without a TERMINATE, the comparison below would be
      // against npos and would pass.
      ASSERT_NE(log.find("TERMINATE"), std::string::npos) << log;
      EXPECT_LT(log.find("WOKE"), log.find("TERMINATE")) << log;
    } else {
      EXPECT_EQ(log.find("TERMINATE"), std::string::npos) << log;
      EXPECT_NE(stopping.Log().find("TerminateFilter is not called"), std::string::npos)
          << stopping.Log();
    }
  }
}

}  // namespace

namespace {

TEST_F(WebProxyTest, KeptOriginConnectionIsClosedAfterItsIdleTimeout) {
  TestOrigin origin(ServeFiles);
  // With one loop the second request finds the kept connection at once, without the pause needed
  // when loops hand connections to each other. The two requests must follow each other within the
  // 0.3 s.
  ASSERT_TRUE(StartProxy({"--origin-idle-timeout", "0.3", "--loops", "1"})) << proxy.Log();
  EXPECT_EQ(CurlThrough(proxy.ProxyUrl(), {origin.Url("/file/1")}).body, Pattern(1));
  EXPECT_EQ(CurlThrough(proxy.ProxyUrl(), {origin.Url("/file/2")}).body, Pattern(2));
  EXPECT_EQ(origin.ConnectionCount(), 1);  // kept and reused
  // Five times the idle timeout, which leaves a slow machine time to close the connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(CurlThrough(proxy.ProxyUrl(), {origin.Url("/file/3")}).body, Pattern(3));
  EXPECT_EQ(origin.ConnectionCount(), 2);  // the idle one was closed, a new one made
}

}  // namespace

TEST_F(WebProxyTest, CountsRequestsByHowTheyEndedAndTellsTheCountsAtTheStop) {
  TestOrigin origin(ServeFiles);
  ASSERT_TRUE(StartProxy()) << proxy.Log();
  EXPECT_EQ(CurlThrough(proxy.ProxyUrl(), {origin.Url("/file/1000?mode=pass")}).iStatus, 200);
  EXPECT_EQ(CurlThrough(proxy.ProxyUrl(), {origin.Url("/file/2000")}).iStatus, 200);
  EXPECT_EQ(CurlThrough(proxy.ProxyUrl(), {origin.Url("/a?mode=finish")}).iStatus, 200);
  EXPECT_EQ(CurlThrough(proxy.ProxyUrl(), {origin.Url("/a?mode=error")}).iStatus, 500);
  RawClient client(proxy.Port());
  ASSERT_TRUE(client.Send("CONNECT 127.0.0.1:25 HTTP/1.1\r\n\r\n"));
  EXPECT_NE(client.ReadResponse().find(" 403 "), std::string::npos);
  ASSERT_TRUE(WaitForFilterLog("PREPROC", 5));
  ASSERT_EQ(proxy.Stop(), 0);
  std::string log = proxy.Log();
  EXPECT_NE(log.find("counted requests 1xx 0, 2xx 2, 3xx 0, 4xx 1, 5xx 0, filter_finished 1, "
                     "error 1, timed_out 0; "),
            std::string::npos)
      << log;
  size_t at = log.find(" bytes out; ");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_GT(std::stoull(log.substr(log.rfind(", ", at) + 2)), 3000u) << log;
  EXPECT_NE(log.find(" filter calls, "), std::string::npos) << log;
  EXPECT_NE(log.find("; 5 connections\n"), std::string::npos) << log;
}

namespace {

// A held response trickles to its client while the filter blocks in a call (a scan):
// the head and its first bytes a piece at a time; then the rest, or after a detection
// the connection cut short of the response's end, with or without a Content-Length.
TEST_F(WebProxyTest, AHeldResponseTricklesWhileTheFilterBlocks) {
  const std::string content = Pattern(3000);
  TestOrigin origin([&](const OriginRequest& req, OriginConnection& conn) {
    conn.Send(req.szTarget.starts_with("/chunked")
                  ? ChunkedResponse(content, "application/octet-stream", 1000)
                  : PlainResponse(content, "application/octet-stream"));
    return false;
  });
  ASSERT_TRUE(StartProxy()) << proxy.Log();
  struct Case {
    std::string szPath;
    bool bCut;
    TimedRead read;
  };
  std::vector<Case> cases = {{"/length?mode=trickle&ms=1500", false, {}},
                             {"/chunked?mode=trickle&ms=1500", false, {}},
                             {"/length?mode=tricklecut&ms=1500", true, {}},
                             {"/chunked?mode=tricklecut&ms=1500", true, {}}};
  std::vector<std::thread> clients;
  for (Case& c : cases) {
    clients.emplace_back([&] {
      RawClient client(proxy.Port());
      const auto start = std::chrono::steady_clock::now();
      client.Send("GET " + origin.Url(c.szPath) + " HTTP/1.1\r\nConnection: close\r\n\r\n");
      c.read = ReadTimed(client, start, 1200, 8000);
    });
  }
  for (std::thread& t : clients) t.join();
  for (const Case& c : cases) {
    const std::string& bytes = c.read.bytes;
    const size_t cbHead = bytes.find("\r\n\r\n") + 4;
    const bool bChunked = c.szPath.starts_with("/chunked");
    // While the filter blocked: the head at once, then pieces.
    EXPECT_LT(c.read.firstMs, 800) << c.szPath;
    EXPECT_GE(c.read.cbAtMark, cbHead + 20) << c.szPath;
    EXPECT_LT(c.read.longestGapMs, 1000) << c.szPath;
    EXPECT_TRUE(c.read.bClosed) << c.szPath;
    EXPECT_EQ(StatusOf(bytes), 200) << c.szPath;
    size_t cbUsed = 0;
    const std::string body = bChunked ? Dechunk(bytes.substr(cbHead), &cbUsed) : BodyOf(bytes);
    if (c.bCut) {
      // Never complete: short of its length, or without the last chunk.
      EXPECT_LT(body.size(), content.size()) << c.szPath;
      EXPECT_EQ(cbUsed, 0u) << c.szPath;
      EXPECT_EQ(body, content.substr(0, body.size())) << c.szPath;
    } else {
      EXPECT_EQ(body, content) << c.szPath;
    }
  }
  // The trickle sent the head and the 50 bytes fed: the filter goes on from there.
  const std::string log = FilterLog();
  EXPECT_EQ(Count(log, "ARMED\n"), 4u) << log;
  for (size_t at = log.find("TRICKLED "); at != std::string::npos;
       at = log.find("TRICKLED ", at + 1))
    EXPECT_GT(std::stoul(log.substr(at + 9)), 50u) << log;
  EXPECT_EQ(Count(log, "TRICKLED "), 4u);
  EXPECT_EQ(Count(proxy.Log(), "ended the request with an error"), 2u) << proxy.Log();
}

}  // namespace
