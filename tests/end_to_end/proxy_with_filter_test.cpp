// webproxy with Torvane.so loaded, for what the proxy does around the filter:
// downloads intact, keep-alive, tunnels, error pages, limits, a clean stop.
#include <unistd.h>

#include <thread>

#include "tests/end_to_end/end_to_end_fixture.h"
#include "tests/host/support/raw_client.h"
#include "tests/host/support/test_origin.h"
#include "tests/support/test_content.h"

namespace {

// Requests go through a webproxy started by the test, and the answers are compared with the bytes
// the origin holds, with the proxy's own error texts or with log lines. Origins come first in each
// test, since their ports or URLs go into the proxy's options or the requests. Test origins and
// raw clients are locals, while the proxy belongs to the fixture and outlives them unless the test
// stops it. The suite is instantiated for library mode alone, so StartProxy also waits for the
// engine.
class ProxyEndToEnd : public EndToEnd {};

TEST_P(ProxyEndToEnd, KeepAliveAcrossDownloadsOfEveryKind) {
  ASSERT_TRUE(StartProxy()) << proxy_.Log();
  // One curl run fetches four URLs, so its body is the four files joined in request order. The ZIP
  // comes first and last, so a download that is held for scanning both precedes and follows ones
  // that are not.
  CurlResult r =
      CurlThrough(proxy_.ProxyUrl(), {nginx_.Url("/clean.zip"), nginx_.Url("/picture.jpg"),
                                      nginx_.Url("/page.html"), nginx_.Url("/clean.zip")});
  ASSERT_EQ(r.iExit, 0) << r.err;
  EXPECT_EQ(r.body, WwwFile("clean.zip") + WwwFile("picture.jpg") + WwwFile("page.html") +
                        WwwFile("clean.zip"));
  // One connect for four responses: an end that curl could not tell from the framing would cost it
  // a new connection.
  EXPECT_EQ(r.iConnects, 1) << proxy_.Log();
}

// Bodies without a length, as compressing web servers send them: a gzip page, which
// Torvane lets go during the response, keeps the connection; a ZIP it holds to the
// end and writes itself still arrives whole, its chunked framing complete.
TEST_P(ProxyEndToEnd, ChunkedDownloadsReachHttp11ClientsChunked) {
  const std::string gzipped = GzipBytes(WwwFile("page.html"));
  const std::string zip = WwwFile("clean.zip");
  // The handler captures both bodies by reference, so they are declared before the origin and
  // outlive it. Its return value decides whether the origin keeps the connection, here the result
  // of the send.
  TestOrigin origin([&](const OriginRequest& req, OriginConnection& conn) {
    if (req.szTarget == "/clean.zip")
      return conn.Send(ChunkedResponse(zip, "application/zip", 4000));
    return conn.Send(ChunkedResponse(gzipped, "text/html", 1000, "Content-Encoding: gzip\r\n"));
  });
  ASSERT_TRUE(StartProxy()) << proxy_.Log();
  RawClient client(proxy_.Port());
  for (int i = 0; i < 2; ++i) {  // the second on the same connection
    ASSERT_TRUE(client.Send("GET " + origin.Url("/page.html") +
                            " HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n"));
    std::string response = client.ReadResponse();
    EXPECT_NE(response.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << i;
    EXPECT_NE(response.find("Content-Encoding: gzip\r\n"), std::string::npos) << i;
    size_t cbUsed = 0;
    EXPECT_TRUE(Dechunk(BodyOf(response), &cbUsed) == gzipped) << i;
    // The chunks must use up the body exactly. Bytes left after the last chunk would be taken for
    // the start of the next response on this connection.
    EXPECT_EQ(cbUsed, BodyOf(response).size()) << i;
  }
  CurlResult r = CurlThrough(proxy_.ProxyUrl(), {origin.Url("/clean.zip")});
  ASSERT_EQ(r.iExit, 0) << r.err;
  EXPECT_TRUE(r.body == zip);
  // Two pages and one ZIP: each request reached the origin once, none repeated or answered
  // elsewhere.
  EXPECT_EQ(origin.RequestCount(), 3);
}

TEST_P(ProxyEndToEnd, ConnectTunnel) {
  EchoServer echo;
  // The echo server's port is known only at run time, so the proxy must be told to allow tunnels
  // to it.
  ASSERT_TRUE(StartProxy({"--connect-ports", std::to_string(echo.Port())})) << proxy_.Log();
  RawClient client(proxy_.Port());
  std::string authority = "127.0.0.1:" + std::to_string(echo.Port());
  ASSERT_TRUE(client.Send("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"));
  ASSERT_EQ(StatusOf(client.ReadResponse()), 200);
  client.Send("through Torvane's host");
  std::string echoed;
  // The tunnel stays open, so each read ends by its 100 ms limit and the echo may come in pieces.
  // The loop joins them until the 22 bytes sent are back, or gives up after 50 reads, about 5
  // seconds.
  for (int i = 0; i < 50 && echoed.size() < 22; ++i) echoed += client.ReadUntilClosed(100);
  EXPECT_EQ(echoed, "through Torvane's host");
}

TEST_P(ProxyEndToEnd, ErrorPages) {
  uint16_t wClosedPort = 0;
  // Opening a listener and closing it at once yields a port number where nothing listens, so
  // connecting there fails and leads to the 502 below.
  close(ListenOnLoopback(wClosedPort));
  TestOrigin silent([](const OriginRequest&, OriginConnection& conn) {
    // Held for 20 seconds, far beyond the proxy's timeout of 1 second, so the proxy gives up
    // first.
    conn.Hold(20000);
    return false;
  });
  ASSERT_TRUE(StartProxy({"--origin-timeout", "1"})) << proxy_.Log();

  RawClient raw(proxy_.Port());
  raw.Send("GET http://127.0.0.1/ HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n");
  std::string malformed = raw.ReadUntilClosed();
  EXPECT_EQ(StatusOf(malformed), 400) << malformed;

  CurlResult unreachable = CurlThrough(
      proxy_.ProxyUrl(), {"http://127.0.0.1:" + std::to_string(wClosedPort) + "/x.zip"});
  EXPECT_EQ(unreachable.iStatus, 502);
  EXPECT_NE(unreachable.body.find("cannot be reached"), std::string::npos) << unreachable.body;

  auto started = std::chrono::steady_clock::now();
  CurlResult timedOut = CurlThrough(proxy_.ProxyUrl(), {silent.Url("/never")});
  EXPECT_EQ(timedOut.iStatus, 504);
  // Shows that the 504 came from waiting and not from an early failure. 900 ms instead of 1000
  // leaves room for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
}

TEST_P(ProxyEndToEnd, ConnectionBeyondTheLimitGets503) {
  ASSERT_TRUE(StartProxy({"--max-connections", "2"})) << proxy_.Log();
  // Two connections held open; the third is refused.
  RawClient a(proxy_.Port());
  RawClient b(proxy_.Port());
  a.Send("GET " + nginx_.Url("/page.html") + " HTTP/1.1\r\nHost: x\r\n\r\n");
  b.Send("GET " + nginx_.Url("/page.html") + " HTTP/1.1\r\nHost: x\r\n\r\n");
  // Reading both answers first makes sure the proxy has taken both connections before the third
  // arrives. Neither request asks to close, so both still count against the limit of 2.
  EXPECT_EQ(StatusOf(a.ReadResponse()), 200);
  EXPECT_EQ(StatusOf(b.ReadResponse()), 200);
  CurlResult refused = CurlThrough(proxy_.ProxyUrl(), {nginx_.Url("/page.html")});
  EXPECT_EQ(refused.iStatus, 503);
  EXPECT_NE(refused.body.find("already serves 2 connections"), std::string::npos) << refused.body;
}

TEST_P(ProxyEndToEnd, CleanStopDrainsTheLog) {
  ASSERT_TRUE(StartProxy()) << proxy_.Log();
  EXPECT_EQ(CurlThrough(proxy_.ProxyUrl(), {nginx_.Url("/clean.zip")}).body, WwwFile("clean.zip"));
  // The stop comes before the log is read, because lines may still be queued while the proxy runs.
  EXPECT_EQ(proxy_.Stop(), 0) << proxy_.Log();
  std::string log = TorvaneLog();
  EXPECT_NE(log.find("TerminateFilter: shutdown completed"), std::string::npos) << log;
  EXPECT_NE(proxy_.Log().find("stopped"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Torvane, ProxyEndToEnd, ::testing::Values(std::string("library")),
                         ModeName);

}  // namespace
