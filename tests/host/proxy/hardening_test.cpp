// webproxy against hostile clients, with raw sockets: deadlines for whole messages,
// who may use the proxy, strict request framing, and what the log says about it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/support/raw_client.h"
#include "tests/host/support/test_origin.h"
#include "tests/host/support/webproxy_process.h"
#include "tests/support/filter_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// A target of "/big/N" gets N bytes of 'b'; stoul stops at the first non-digit, so
// "/big/40000000?mode=pass" still means 40000000. Any other target gets its body echoed behind the
// length, such as "answer 5:hello", which shows a test where the origin saw the body end.
bool Answer(const OriginRequest& req, OriginConnection& conn) {
  if (req.szTarget.rfind("/big/", 0) == 0)
    return conn.Send(PlainResponse(std::string(std::stoul(req.szTarget.substr(5)), 'b'),
                                   "application/octet-stream"));
  return conn.Send(PlainResponse("answer " + std::to_string(req.szBody.size()) + ":" + req.szBody));
}

// Members are destroyed in reverse order: the proxy goes first, then the origin it talks to, and
// last the folder that holds the logs of both proxy and filter. Keep proxy declared after the
// other two.
class HardeningTest : public ::testing::Test {
 protected:
  bool StartProxy(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--filter", TEST_FILTER_PATH};
    args.insert(args.end(), extra.begin(), extra.end());
    return proxy.Start(args, dir.File("proxy.log"), {{"TEST_FILTER_LOG", dir.File("filter.log")}});
  }
  std::string Get(const std::string& path) {
    return "GET " + origin.Url(path) + " HTTP/1.1\r\nHost: o\r\n\r\n";
  }
  // The filter and the proxy write their logs in another process, possibly after the client has
  // seen its last byte, so a test polls for the text instead of reading the file once.
  bool WaitFor(const std::string& path, const std::string& text, int ms = 10000) {
    for (auto deadline = Clock::now() + std::chrono::milliseconds(ms); Clock::now() < deadline;) {
      if (ReadWholeFile(path).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  TempDir dir;
  TestOrigin origin{Answer};
  WebProxyProcess proxy;
};

TEST_F(HardeningTest, SlowHeadIsCutAtItsDeadlineWhileOthersAreServed) {
  ASSERT_TRUE(StartProxy({"--head-timeout", "1", "--client-timeout", "30"})) << proxy.Log();
  RawClient slow(proxy.Port());
  std::string request = Get("/slow");
  auto started = Clock::now();
  bool bCut = false;
  // One byte every 150 ms: each read comes well within the client time-out.
  for (size_t i = 0; i < request.size() && !bCut; ++i) {
    // ReadSome waits up to 150 ms for an answer and so also sets the sending pace. A failed send
    // or any byte coming back counts as the cut.
    bCut = !slow.Send(request.substr(i, 1)) || slow.ReadSome(1, 150) > 0;
    // After the fourth byte, about 0.6 s in, the slow head is still pending while another client
    // has its whole request served.
    if (i == 3) {
      CurlResult other = CurlThrough(proxy.ProxyUrl(), {origin.Url("/other")});
      EXPECT_EQ(other.body, "answer 0:") << other.err;
    }
  }
  EXPECT_TRUE(bCut) << "the whole slow head was taken";
  // Being cut within 5 s rules out the 30 s client time-out as the cause.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
  EXPECT_NE(proxy.Log().find("408, The request header did not arrive within 1 s."),
            std::string::npos)
      << proxy.Log();
}

// A connection is bounded from its accept: one that sends nothing is closed at the
// first-byte time-out without a page, and the first request's head is due within the
// head time-out from the accept, however late its first byte came.
TEST_F(HardeningTest, NewConnectionsAreBoundedFromTheirAccept) {
  ASSERT_TRUE(
      StartProxy({"--first-byte-timeout", "1", "--head-timeout", "1.5", "--client-timeout", "30"}))
      << proxy.Log();
  auto started = Clock::now();
  RawClient silent(proxy.Port());
  RawClient late(proxy.Port());
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  const std::string request = Get("/late");
  bool bCut = false;
  for (size_t i = 0; i < request.size() && !bCut; ++i)
    bCut = !late.Send(request.substr(i, 1)) || late.ReadSome(1, 150) > 0;
  EXPECT_TRUE(bCut) << "the whole late head was taken";
  // From its first byte, the head would have had until 2.3 s.
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(2100));
  EXPECT_NE(proxy.Log().find("408, The request header did not arrive within 1.5 s."),
            std::string::npos)
      << proxy.Log();
  EXPECT_EQ(silent.ReadUntilClosed(5000), "");
  EXPECT_TRUE(silent.ClosedWithin(1));
}

// Connections that never send a byte, from several addresses and far beyond the limit,
// lock nobody out: each new one makes room by closing the one silent longest, and a
// client with a request is served at once all the while.
TEST_F(HardeningTest, FloodOfSilentConnectionsLocksNobodyOut) {
  constexpr int kLimit = 64;
  ASSERT_TRUE(StartProxy({"--max-connections", std::to_string(kLimit), "--quiet"})) << proxy.Log();
  std::atomic<bool> bFlooding{true};
  std::vector<std::unique_ptr<RawClient>> flood;
  std::thread flooder([&] {
    static const char* const kFrom[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5",
                                        "127.0.0.6", "127.0.0.7", "127.0.0.8", "127.0.0.9"};
    for (int i = 0; i < 400 && bFlooding; ++i) {
      flood.push_back(std::make_unique<RawClient>(proxy.Port(), kFrom[i % 8]));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::chrono::steady_clock::duration slowest{};
  int cServed = 0;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto asked = Clock::now();
    RawClient client(proxy.Port());
    ASSERT_TRUE(client.Send(Get("/normal")));
    const std::string response = client.ReadResponse(5000);
    slowest = std::max(slowest, Clock::now() - asked);
    if (StatusOf(response) == 200) ++cServed;
  }
  bFlooding = false;
  flooder.join();
  EXPECT_EQ(cServed, 20);
  EXPECT_LT(slowest, std::chrono::seconds(1));
  // The proxy closed all but the newest silent connections, without a word.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int cOpen = 0;
  for (auto& pClient : flood) {
    if (!pClient->ClosedWithin(5)) ++cOpen;
  }
  EXPECT_GT(flood.size(), 300u);
  EXPECT_LE(cOpen, kLimit);
  EXPECT_NE(proxy.Log().find("to make room for a new connection"), std::string::npos);
}

TEST_F(HardeningTest, SlowReaderIsCutBelowTheMinimumRate) {
  // The client time-out is longer than the whole test: only the rate can cut it.
  ASSERT_TRUE(StartProxy({"--client-timeout", "60", "--min-rate", "999999"})) << proxy.Log();
  RawClient reader(proxy.Port(), nullptr, 32768);
  ASSERT_TRUE(reader.Send(Get("/big/40000000?mode=pass")));
  // It keeps reading, at about 40 KB/s.
  size_t cbRead = 0;
  auto deadline = Clock::now() + std::chrono::seconds(40);
  // The log is polled because the reader cannot notice the cut until it has drained what was
  // already buffered. At 4096 bytes per 100 ms it takes at most about 1.6 MB in 40 s, far from the
  // whole 40 MB, so the response cannot simply finish first.
  while (Clock::now() < deadline && proxy.Log().find("slower than") == std::string::npos) {
    cbRead += reader.ReadSome(4096, 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(proxy.Log().find("the client read the response slower than 999999 bytes/s"),
            std::string::npos)
      << proxy.Log();
  // What the kernel still held arrives, then the end.
  cbRead += reader.ReadUntilClosed(30000).size();
  EXPECT_TRUE(reader.ClosedWithin(1));
  // The count includes the response head, yet stays below the size of the body alone, so the body
  // was truncated.
  EXPECT_LT(cbRead, 40000000u);
  EXPECT_TRUE(WaitFor(dir.File("filter.log"), "END")) << "the filter got no END_OF_REQUEST";
}

// A filter that holds a response and lets it go in one piece gives the host one large
// write: a client that keeps taking bytes, each pause shorter than the client time-out,
// gets all of it, however long the write takes as a whole.
TEST_F(HardeningTest, LargeReleaseReachesAClientThatKeepsReading) {
  ASSERT_TRUE(StartProxy({"--client-timeout", "1"})) << proxy.Log();
  constexpr size_t kSize = 12000000;
  // A megabyte every 200 ms through a small receive window: the socket buffers take
  // a quarter of it at once, the rest is left for a write that lasts nearly 2 s.
  RawClient client(proxy.Port(), nullptr, 65536);
  ASSERT_TRUE(client.Send(Get("/big/" + std::to_string(kSize) + "?mode=release")));
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  for (size_t cbBurst = 0; Clock::now() < deadline;) {
    if (!client.ReadMore(1000)) break;
    const size_t cbHead = client.Pending().find("\r\n\r\n");
    if (cbHead != std::string::npos && client.Pending().size() >= cbHead + 4 + kSize) break;
    if (client.Pending().size() >= cbBurst + 1024 * 1024) {
      cbBurst = client.Pending().size();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  const std::string& got = client.Pending();
  EXPECT_EQ(StatusOf(got), 200) << got.substr(0, 200);
  EXPECT_TRUE(BodyOf(got) == std::string(kSize, 'b')) << BodyOf(got).size() << " bytes\n"
                                                      << proxy.Log();
}

TEST_F(HardeningTest, SlowRequestBodyIsCutBelowTheMinimumRate) {
  ASSERT_TRUE(StartProxy({"--client-timeout", "1", "--min-rate", "1000"})) << proxy.Log();
  RawClient sender(proxy.Port());
  ASSERT_TRUE(sender.Send("POST " + origin.Url("/post") +
                          " HTTP/1.1\r\nHost: o\r\nContent-Length: 100000\r\n\r\n"));
  // 100 bytes every 300 ms: about 330 bytes/s, each piece within the client time-out.
  std::string response;
  // ReadResponse waits up to 300 ms and so doubles as the pause between pieces. Forty rounds send
  // only 4000 of the announced 100000 bytes, so an answer here cannot be the origin's reply to a
  // complete body.
  for (int i = 0; i < 40 && response.empty(); ++i) {
    // The result is not checked: the proxy may already have answered and closed when a later piece
    // is sent.
    sender.Send(std::string(100, 'x'));
    response = sender.ReadResponse(300);
  }
  EXPECT_EQ(StatusOf(response), 408) << response;
  EXPECT_NE(response.find("slower than 1000 bytes/s"), std::string::npos) << response;
}

TEST_F(HardeningTest, ConnectionsPerClientAddressAreLimited) {
  ASSERT_TRUE(StartProxy({"--max-connections-per-client", "2"})) << proxy.Log();
  RawClient first(proxy.Port());
  RawClient second(proxy.Port());
  // Reading both answers makes sure the proxy has taken and counted both connections before the
  // third arrives. They stay open afterwards, so they keep filling the limit of 2.
  for (RawClient* p : {&first, &second}) {
    ASSERT_TRUE(p->Send(Get("/kept")));
    EXPECT_EQ(StatusOf(p->ReadResponse()), 200);
  }
  RawClient third(proxy.Port());
  third.Send(Get("/third"));
  std::string refused = third.ReadUntilClosed();
  EXPECT_EQ(StatusOf(refused), 503) << refused;
  EXPECT_NE(refused.find("2 connections from 127.0.0.1"), std::string::npos) << refused;
  // Another address still gets through.
  RawClient other(proxy.Port(), "127.0.0.2");
  ASSERT_TRUE(other.Connected());
  ASSERT_TRUE(other.Send(Get("/other")));
  EXPECT_EQ(StatusOf(other.ReadResponse()), 200);
}

TEST_F(HardeningTest, OnlyAllowedClientsAndConnectPortsAreServed) {
  EchoServer echo;
  ASSERT_TRUE(StartProxy({"--allow", "127.0.0.1/32"})) << proxy.Log();
  RawClient outside(proxy.Port(), "127.0.0.2");
  outside.Send(Get("/x"));
  std::string refused = outside.ReadUntilClosed();
  EXPECT_EQ(StatusOf(refused), 403) << refused;
  // The refusal comes before anything else happens: the origin gets no request, and the filter log
  // has no PREPROC line, which the filter writes at the request header.
  EXPECT_EQ(origin.RequestCount(), 0);
  EXPECT_EQ(ReadWholeFile(dir.File("filter.log")).find("PREPROC"), std::string::npos);

  RawClient inside(proxy.Port());
  ASSERT_TRUE(inside.Send(Get("/x")));
  EXPECT_EQ(StatusOf(inside.ReadResponse()), 200);

  // CONNECT reaches port 443 only.
  RawClient tunnel(proxy.Port());
  // The echo server really listens on this port, so a 403 comes from the port rule and not from a
  // failed connection.
  std::string authority = "127.0.0.1:" + std::to_string(echo.Port());
  tunnel.Send("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
  std::string answer = tunnel.ReadUntilClosed();
  EXPECT_EQ(StatusOf(answer), 403) << answer;
  EXPECT_NE(answer.find("port " + std::to_string(echo.Port()) + " is not allowed"),
            std::string::npos);
}

TEST_F(HardeningTest, RequestFramingIsStrict) {
  ASSERT_TRUE(StartProxy({"--client-timeout", "30"})) << proxy.Log();
  struct Case {
    const char* szName;
    std::string head;  // after the request line
    std::string body;
    int iStatus;
    std::string originBody;  // what the origin got, for a request that goes on
  };
  // This body is correctly chunked, so where it is used a refusal can only come from the header
  // fields or the HTTP version.
  const std::string chunked = "5\r\nhello\r\n0\r\n\r\n";
  for (const Case& c : {
           Case{"unknown coding", "Transfer-Encoding: xchunked\r\n", chunked, 501, ""},
           Case{"chunked not last", "Transfer-Encoding: chunked, gzip\r\n", chunked, 400, ""},
           Case{"coding before chunked", "Transfer-Encoding: gzip, chunked\r\n", chunked, 501, ""},
           Case{"HTTP/1.0 with a coding", "Transfer-Encoding: chunked\r\n", chunked, 400, ""},
           Case{"equal lengths", "Content-Length: 5\r\nContent-Length: 5\r\n", "hello", 200,
                "answer 5:hello"},
           Case{"equal length list", "Content-Length: 5, 5\r\n", "hello", 200, "answer 5:hello"},
           Case{"differing lengths", "Content-Length: 5\r\nContent-Length: 6\r\n", "hello!", 400,
                ""},
           Case{"bare LF chunks", "Transfer-Encoding: chunked\r\n", "5\nhello\n0\n\n", 400, ""},
           // Connection cannot take the length away: the body would reach the origin as
           // a request of its own.
           Case{"length named by Connection",
                "Content-Length: 5\r\nConnection: keep-alive, content-length\r\n", "hello", 200,
                "answer 5:hello"},
       }) {
    SCOPED_TRACE(c.szName);
    // The origin is shared by all cases, so each one compares with the count at its own start.
    int cBefore = origin.RequestCount();
    RawClient client(proxy.Port());
    // One case needs another HTTP version and is picked by its name; renaming it in the table
    // alone would send it as 1.1.
    std::string version = std::string(c.szName) == "HTTP/1.0 with a coding" ? "1.0" : "1.1";
    auto started = Clock::now();
    ASSERT_TRUE(client.Send("POST " + origin.Url("/post") + " HTTP/" + version + "\r\nHost: o\r\n" +
                            c.head + "\r\n" + c.body));
    std::string response = client.ReadResponse(10000);
    EXPECT_EQ(StatusOf(response), c.iStatus) << response;
    // A refusal has to come from the framing itself, not from waiting out the 30 s client time-out
    // for more body.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
    if (c.iStatus == 200) {
      EXPECT_EQ(BodyOf(response), c.originBody);
      // Exactly one more request: body bytes taken for a second request would raise the count
      // further. It also guarantees that the list read below is not empty.
      ASSERT_EQ(origin.RequestCount(), cBefore + 1);
      std::string head = origin.Requests().back().szHead;
      // The first "Content-Length: 5" is also the last Content-Length in the head, so repeated
      // fields or a "5, 5" list reach the origin as a single value.
      EXPECT_EQ(head.find("Content-Length: 5\r\n"), head.rfind("Content-Length")) << head;
    } else {
      // Nothing went on: neither the request nor its body read as one.
      EXPECT_TRUE(client.ClosedWithin(5000));
      EXPECT_EQ(origin.RequestCount(), cBefore);
    }
  }
}

// An origin's Connection field cannot take the length of its response away either: the
// client, told to keep the connection, would not know where the body ends.
TEST_F(HardeningTest, ResponseLengthNamedByConnectionStays) {
  TestOrigin naming([](const OriginRequest&, OriginConnection& conn) {
    return conn.Send(
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: Content-Length\r\n\r\nhello");
  });
  ASSERT_TRUE(StartProxy()) << proxy.Log();
  RawClient client(proxy.Port());
  // The second round uses the same connection, which works only if the client could tell where the
  // first body ended and the proxy kept the connection open.
  for (int request = 0; request < 2; ++request) {
    SCOPED_TRACE(request);
    ASSERT_TRUE(client.Send("GET " + naming.Url("/n") + " HTTP/1.1\r\nHost: o\r\n\r\n"));
    const std::string response = client.ReadResponse(10000);
    EXPECT_EQ(StatusOf(response), 200) << response;
    EXPECT_NE(response.find("\r\nContent-Length: 5\r\n"), std::string::npos) << response;
    EXPECT_EQ(BodyOf(response), "hello");
  }
}

// A chunked body arriving in pieces cut anywhere, also between a chunk's data and its
// CRLF and inside a size line, is relayed whole: only an LF without its CR is bare.
TEST_F(HardeningTest, ChunkedBodyCutAnywhereIsRelayed) {
  ASSERT_TRUE(StartProxy({"--client-timeout", "30"})) << proxy.Log();
  // The first set cuts inside the data "hello", after the size digit "1", and between the CR and
  // LF of the last size line. The others cut around the CRLF that follows a chunk's data.
  for (const std::vector<std::string>& pieces : std::vector<std::vector<std::string>>{
           {"5\r\nhel", "lo\r\n1", "\r\n!\r\n0\r", "\n\r\n"},
           {"5\r\nhello\r", "\n1\r\n!\r\n", "0\r\n\r\n"},
           {"5\r\nhello", "\r\n", "1\r\n!", "\r\n0\r\n", "\r\n"},
       }) {
    SCOPED_TRACE(pieces[0] + "|" + pieces[1]);
    RawClient client(proxy.Port());
    ASSERT_TRUE(client.Send("POST " + origin.Url("/post") +
                            " HTTP/1.1\r\nHost: o\r\nTransfer-Encoding: chunked\r\n\r\n"));
    for (const std::string& piece : pieces) {
      // The pause lets each piece travel by itself; sent back to back, TCP could join them and the
      // cuts would not be tested.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      ASSERT_TRUE(client.Send(piece));
    }
    std::string response = client.ReadResponse(10000);
    EXPECT_EQ(StatusOf(response), 200) << response;
    // Chunks of 5 and 1 bytes join to the 6 bytes "hello!".
    EXPECT_EQ(BodyOf(response), "answer 6:hello!");
  }
}

TEST_F(HardeningTest, ClientThatGoesAwayIsLoggedAsSuch) {
  // The origin sends 1000 of the 1000000 bytes it announces and then holds the connection, so the
  // response is still unfinished when the client leaves.
  TestOrigin holding([](const OriginRequest&, OriginConnection& conn) {
    conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'h'));
    conn.Hold(20000);
    return false;
  });
  ASSERT_TRUE(StartProxy()) << proxy.Log();
  {
    RawClient client(proxy.Port());
    ASSERT_TRUE(client.Send("GET " + holding.Url("/held?mode=holderr") + " HTTP/1.1\r\n\r\n"));
    // With mode=holderr the filter keeps back what it is shown and writes it at the end of the
    // request. Waiting for RAW makes sure it has bytes to write; with none held it would try no
    // write and log a plain END.
    ASSERT_TRUE(WaitFor(dir.File("filter.log"), "RAW"));
    client.Abort();
  }
  ASSERT_TRUE(WaitFor(dir.File("filter.log"), "END write-failed"));
  // The request's own log line can come after the filter's END, so it is awaited before the log is
  // read.
  ASSERT_TRUE(WaitFor(dir.File("proxy.log"), "-> 200"));
  std::string log = proxy.Log();
  EXPECT_NE(log.find("the client closed the connection"), std::string::npos) << log;
  // The filter ends the request with the error of its failed write; that must be logged as the
  // client leaving, not as a 500.
  EXPECT_EQ(log.find("500,"), std::string::npos) << log;
}

}  // namespace
