// The host's parts that need no sockets: options, request targets, the heads that
// go to origins and clients, the chunked framing of filtered output, server variables.
#include <gtest/gtest.h>

#include "host/common/client_access.h"
#include "host/common/host_log.h"
#include "host/common/server_variables.h"
#include "host/proxy/chunked_output.h"
#include "host/proxy/message_parser.h"
#include "host/proxy/options.h"
#include "host/proxy/origin_request_head.h"
#include "host/proxy/response_head.h"
#include "host/proxy/target_uri.h"
#include "platform/last_error.h"
#include "tests/host/support/raw_client.h"

TEST(ProxyOptions, ParsesListenFiltersAndTimeouts) {
  // Values may follow as a separate argument or after an equals sign, and both forms mix. A
  // repeated --filter adds to the list in the order given. Time-outs are written in seconds,
  // fractions allowed, and stored in milliseconds: 0.5 becomes 500.
  OptionsResult r = ParseOptions({"--listen", "0.0.0.0:3128", "--filter", "a.so", "--filter=b.so",
                                  "--max-connections", "4", "--origin-timeout", "0.5",
                                  "--first-byte-timeout", "2"});
  ASSERT_EQ(r.action, OptionsAction::Run) << r.szError;
  EXPECT_EQ(r.options.szListenHost, "0.0.0.0");
  EXPECT_EQ(r.options.wListenPort, 3128);
  EXPECT_EQ(r.options.filterModules, (std::vector<std::string>{"a.so", "b.so"}));
  EXPECT_EQ(r.options.dwMaxConnections, 4u);
  EXPECT_EQ(r.options.dwOriginTimeoutMs, 500u);
  EXPECT_EQ(r.options.dwFirstByteTimeoutMs, 2000u);

  OptionsResult d = ParseOptions({});
  EXPECT_EQ(d.options.szListenHost, "127.0.0.1");  // not an open proxy by default
  EXPECT_EQ(d.options.wListenPort, 8080);
}

TEST(ProxyOptions, RejectsBadValues) {
  // Each row breaks one rule: a port above 65535, a bracket left open, a limit of zero, a negative
  // time, a time that is no number, a missing value, an unknown option. "nan" needs a row of its
  // own because common number parsers accept it and every ordering comparison with it is false, so
  // a simple range check can let it through.
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"--listen", "host:99999"},
                                             {"--listen", "[::1"},
                                             {"--max-connections", "0"},
                                             {"--origin-timeout", "-1"},
                                             {"--idle-timeout", "nan"},
                                             {"--filter"},
                                             {"--bogus"}}) {
    EXPECT_EQ(ParseOptions(args).action, OptionsAction::Error) << args[0];
  }
  // Help is an outcome of its own, so a caller can tell it from a bad command line.
  EXPECT_EQ(ParseOptions({"--help"}).action, OptionsAction::Help);
}

TEST(TargetUri, AbsoluteHttpAndConnectForms) {
  struct Case {
    const char* szText;
    bool bOk;
    const char* szHost;
    uint16_t wPort;
    const char* szPath;
  };
  for (const Case& c :
       {Case{"http://example.test/a?b=1#frag", true, "example.test", 80, "/a?b=1"},
        Case{"HTTP://Example.test:8081", true, "Example.test", 8081, "/"},
        Case{"http://[::1]:81/x", true, "::1", 81, "/x"}, Case{"http://h?q", true, "h", 80, "/?q"},
        Case{"https://example.test/", false, "", 0, ""}, Case{"/relative", false, "", 0, ""},
        Case{"http://user@host/", false, "", 0, ""}, Case{"http://host:0/", false, "", 0, ""},
        Case{"http://ho st/", false, "", 0, ""}, Case{"http:///path", false, "", 0, ""}}) {
    TargetUri uri;
    std::string err;
    ASSERT_EQ(ParseAbsoluteHttpUri(c.szText, uri, err), c.bOk) << c.szText << " " << err;
    // After a refusal nothing is expected of the contents of uri.
    if (!c.bOk) continue;
    EXPECT_EQ(uri.szHost, c.szHost);
    EXPECT_EQ(uri.wPort, c.wPort);
    EXPECT_EQ(uri.szPathAndQuery, c.szPath);
  }
  TargetUri uri;
  std::string err;
  EXPECT_TRUE(ParseConnectAuthority("127.0.0.1:443", uri, err));
  EXPECT_EQ(uri.wPort, 443);
  // Unlike an http URI, a CONNECT target has no default port, so one without a port is refused.
  EXPECT_FALSE(ParseConnectAuthority("127.0.0.1", uri, err));
}

TEST(ProxyHeads, OriginRequestDropsHopByHopFields) {
  RequestHead head{"GET",
                   "http://o.test:81/p",
                   11,
                   {{"Host", "wrong"},
                    {"Proxy-Connection", "keep-alive"},
                    {"Connection", "X-Private"},
                    {"X-Private", "1"},
                    {"Expect", "100-continue"},
                    {"Accept", "*/*"}}};
  TargetUri uri;
  std::string err;
  ASSERT_TRUE(ParseAbsoluteHttpUri(head.szTarget, uri, err));
  // Host is built from the target, not from the client's "wrong", and carries the port because 81
  // is not the default. X-Private goes only because Connection names it; the other dropped fields
  // concern this hop alone.
  EXPECT_EQ(BuildOriginRequestHead(head, uri, BodyFraming::None),
            "GET /p HTTP/1.1\r\nHost: o.test:81\r\nAccept: */*\r\n\r\n");
  EXPECT_TRUE(ClientWantsKeepAlive(head));
  head.fields.push_back({"Connection", "close"});
  // The added close wins over the Proxy-Connection: keep-alive that is still in the head.
  EXPECT_FALSE(ClientWantsKeepAlive(head));
  // With no fields to go by, the version member decides, and 10 means the connection is not kept.
  EXPECT_FALSE(ClientWantsKeepAlive(RequestHead{"GET", "/", 10, {}}));
}

// With a chunked body: its Content-Length goes, and the host's own framing comes;
// field names in any letter case, and every name a Connection field lists.
TEST(ProxyHeads, OriginRequestKeepsOnlyEndToEndFieldsInTheirOrder) {
  RequestHead head{"POST",
                   "http://o.test/up?x=1",
                   11,
                   {{"content-length", "5"},
                    {"X-First", "a"},
                    {"connection", "x-one, X-Two"},
                    {"X-One", "1"},
                    {"x-two", "2"},
                    {"PROXY-AUTHORIZATION", "Basic abc"},
                    {"te", "trailers"},
                    {"Upgrade", "h2c"},
                    {"X-Last", "z"}}};
  TargetUri uri;
  std::string err;
  ASSERT_TRUE(ParseAbsoluteHttpUri(head.szTarget, uri, err));
  // The framing argument decides, not the client's fields. Sending content-length: 5 together with
  // the chunked coding would give the body two lengths, on which two readers could disagree.
  EXPECT_EQ(BuildOriginRequestHead(head, uri, BodyFraming::Chunked),
            "POST /up?x=1 HTTP/1.1\r\nHost: o.test\r\nX-First: a\r\nX-Last: z\r\n"
            "Transfer-Encoding: chunked\r\n\r\n");
  // The same head with Length keeps the client's own field, in its spelling and at its place among
  // the others, and gets no Transfer-Encoding. Host comes first in either form.
  EXPECT_EQ(BuildOriginRequestHead(head, uri, BodyFraming::Length),
            "POST /up?x=1 HTTP/1.1\r\nHost: o.test\r\ncontent-length: 5\r\nX-First: a\r\n"
            "X-Last: z\r\n\r\n");
}

TEST(ProxyHeads, ClientResponseHeadReplacesFraming) {
  ResponseHeadInput in;
  in.uStatus = 200;
  in.reason = "OK";
  in.fields = {{"Transfer-Encoding", "chunked"},
               {"Content-Length", "10"},
               {"Keep-Alive", "timeout=5"},
               {"Content-Type", "text/html"}};
  // The body no longer has its chunks, so Transfer-Encoding would be false; the Content-Length
  // beside it goes too. That leaves the end of the connection as the only mark of the body's end,
  // hence the Connection: close in the result.
  in.bDechunked = true;
  // Raw header text that brings its own CRLF; it lands after the origin's fields and before
  // Connection.
  in.extraFields = "X-Added: 1\r\n";
  EXPECT_EQ(
      BuildClientResponseHead(in),
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX-Added: 1\r\nConnection: close\r\n\r\n");
}

// Chunked coding is added only where every client reads the head as the host does:
// a field that frames the body, hidden or not, keeps the head as it is.
TEST(ChunkedOutput, AddsChunkedCodingOnlyToPlainHeadsWithoutFraming) {
  struct Case {
    const char* szHead;
    bool bChunk;
  };
  // HTTP/1.0 has no chunked coding, and 1xx, 204 and 304 responses have no body to frame. A lone
  // LF or CR, a folded line or a space before the colon can make one reader see a Content-Length
  // where another sees none, so such heads are left alone. The same goes for a line without a
  // colon, a four-digit status and a head whose blank line is missing. A missing reason phrase
  // does no harm.
  for (const Case& c : {
           Case{"HTTP/1.1 200 OK\r\nContent-Type: x/y\r\nConnection: keep-alive\r\n\r\n", true},
           Case{"HTTP/1.1 404\r\n\r\n", true},
           Case{"HTTP/1.0 200 OK\r\nContent-Type: x/y\r\n\r\n", false},
           Case{"HTTP/1.1 204 No Content\r\n\r\n", false},
           Case{"HTTP/1.1 304 Not Modified\r\n\r\n", false},
           Case{"HTTP/1.1 103 Early Hints\r\n\r\n", false},
           Case{"HTTP/1.1 200 OK\r\ncontent-length: 6\r\n\r\n", false},
           Case{"HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: chunked\r\n\r\n", false},
           Case{"HTTP/1.1 200 OK\r\nContent-Length : 6\r\n\r\n", false},
           Case{"HTTP/1.1 200 OK\r\nX-A: 1\nContent-Length: 6\r\n\r\n", false},
           Case{"HTTP/1.1 200 OK\r\nX-A: 1\rContent-Length: 6\r\n\r\n", false},
           Case{"HTTP/1.1 200 OK\r\nX-A: 1\r\n Content-Length: 6\r\n\r\n", false},
           Case{"HTTP/1.1 200 OK\r\nno colon\r\n\r\n", false},
           Case{"HTTP/1.1 2000 OK\r\n\r\n", false},
           Case{"HTTP/1.1 200 OK\r\n", false},
       }) {
    EXPECT_EQ(MayAddChunkedCoding(c.szHead), c.bChunk) << c.szHead;
  }
}

// The output as the client reads it, for the pieces one after another.
std::string FramedOutput(ChunkedOutput& output, const std::vector<std::string>& pieces) {
  std::string out;
  for (const std::string& piece : pieces) {
    OutBytes framed = output.Frame(piece);
    // The parts are views that own nothing, so their bytes are copied while framed and piece are
    // still alive.
    for (std::string_view part : framed.parts) out += part;
  }
  // Picks up whatever is still held back after the last piece.
  out += output.Flush();
  return out;
}

TEST(ChunkedOutput, FramesPiecesAfterAHeadCutAnywhere) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: x/y\r\n\r\n";
  const std::string whole = head + "hello world";
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nContent-Type: x/y\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  // The cut runs through both ends, so the first or second piece is sometimes empty. An empty
  // piece must not become a chunk: a chunk of size 0 would read as the end of the body and "!"
  // would be lost.
  for (size_t cut = 0; cut <= whole.size(); ++cut) {
    ChunkedOutput output;
    // A new, armed object for each cut, since what it has learned of the head carries over from
    // one Frame call to the next.
    output.Arm();
    std::string out = FramedOutput(output, {whole.substr(0, cut), whole.substr(cut), "!"});
    EXPECT_TRUE(output.Chunked()) << cut;
    // The new field is appended after the head's own, right before the blank line, wherever the
    // cut fell.
    EXPECT_EQ(out.substr(0, chunked.size()), chunked) << cut;
    // Whole chunks only: the last chunk is the connection's to send.
    EXPECT_EQ(Dechunk(out.substr(chunked.size()) + "0\r\n\r\n"), "hello world!") << cut;
  }
  // Unarmed, or with a head that frames itself, the bytes go as they are; a head
  // that never ends is let go once it passes the header limit.
  ChunkedOutput off;
  EXPECT_EQ(FramedOutput(off, {whole}), whole);
  ChunkedOutput sized;
  sized.Arm();
  const std::string page = "HTTP/1.0 403 Forbidden\r\nContent-Length: 6\r\n\r\nrefuse";
  // The first piece is just "HTTP/", too little to decide on; once the rest shows a head that may
  // not be chunked, the held bytes must come out first and unchanged.
  EXPECT_EQ(FramedOutput(sized, {page.substr(0, 5), page.substr(5)}), page);
  EXPECT_FALSE(sized.Chunked());
  ChunkedOutput endless;
  endless.Arm();
  std::string junk(kHeaderLimit + 1, 'x');
  // The first 100 bytes are held back as a possible head. The second call passes the limit and
  // returns all kHeaderLimit + 1 bytes, those 100 included, so nothing is lost.
  EXPECT_EQ(endless.Frame(junk.substr(0, 100)).Size(), 0u);
  EXPECT_EQ(endless.Frame(junk.substr(100)).Size(), junk.size());
  EXPECT_FALSE(endless.Chunked());
}

TEST(ServerVariables, BufferSizesAndUnknownNames) {
  ServerVariables vars;
  vars.szProxyUri = "http://a/";
  char buffer[64];
  // cb goes in as the buffer's capacity and comes back as the size of the value with its
  // terminating null: nine characters make 10. It has to be set again before each call, because a
  // failed one changes it too.
  DWORD cb = sizeof buffer;
  // Names are matched in any letter case: lower case here, upper case below.
  ASSERT_TRUE(GetServerVariableValue(vars, "http_proxy_uri", buffer, &cb));
  EXPECT_EQ(cb, 10u);
  EXPECT_STREQ(buffer, "http://a/");
  // Nine bytes would hold the characters but not the null. The call fails and reports the 10 it
  // needs, so a caller can retry with a larger buffer.
  cb = 9;
  EXPECT_FALSE(GetServerVariableValue(vars, "HTTP_PROXY_URI", buffer, &cb));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(cb, 10u);
  cb = sizeof buffer;
  EXPECT_FALSE(GetServerVariableValue(vars, "HTTP_COOKIE", buffer, &cb));
  // A separate error code, so that a caller does not take an unknown name for a buffer that is too
  // small.
  EXPECT_EQ(GetLastError(), ERROR_INVALID_INDEX);
  cb = sizeof buffer;
  ASSERT_TRUE(GetServerVariableValue(vars, "REMOTE_USER", buffer, &cb));
  EXPECT_EQ(cb, 1u);  // empty: no proxy authentication
}

TEST(ClientAccess, RangesMatchTheirAddressesOnly) {
  struct Case {
    const char* szRange;
    const char* szAddress;
    bool bAllowed;
  };
  for (const Case& c :
       {Case{"127.0.0.0/8", "127.4.5.6", true}, Case{"127.0.0.0/8", "128.0.0.1", false},
        Case{"192.0.2.0/25", "192.0.2.127", true}, Case{"192.0.2.0/25", "192.0.2.128", false},
        Case{"192.0.2.7", "192.0.2.7", true}, Case{"192.0.2.7", "192.0.2.8", false},
        Case{"0.0.0.0/0", "203.0.113.9", true}, Case{"::1/128", "::1", true},
        Case{"2001:db8::/32", "2001:db8:1::5", true}, Case{"2001:db8::/32", "2001:db9::5", false},
        Case{"127.0.0.0/8", "::ffff:127.0.0.1", true}, Case{"127.0.0.0/8", "::1", false},
        Case{"::1/128", "127.0.0.1", false}}) {
    AddressRange range;
    ASSERT_TRUE(ParseAddressRange(c.szRange, range)) << c.szRange;
    EXPECT_EQ(AddressAllowed({range}, c.szAddress), c.bAllowed) << c.szRange << " " << c.szAddress;
  }
  AddressRange range;
  // A prefix may not exceed the address length, 32 or 128 bits, and must be a number when the
  // slash is there. Host names are not ranges.
  for (const char* szBad : {"", "127.0.0.1/33", "::1/129", "10.0.0.0/", "10.0.0.0/x", "host/8"})
    EXPECT_FALSE(ParseAddressRange(szBad, range)) << szBad;
  EXPECT_TRUE(AddressAllowed(LoopbackRanges(), "127.0.0.2"));
  EXPECT_FALSE(AddressAllowed(LoopbackRanges(), "192.0.2.1"));
  EXPECT_TRUE(IsLoopbackHost("127.0.0.1"));
  EXPECT_TRUE(IsLoopbackHost("::1"));
  EXPECT_FALSE(IsLoopbackHost("0.0.0.0"));
}

TEST(ProxyOptions, AccessOptions) {
  OptionsResult r = ParseOptions({"--allow", "192.0.2.0/24", "--allow=10.0.0.1", "--connect-ports",
                                  "443,8443", "--head-timeout", "2", "--max-connections-per-client",
                                  "8", "--min-rate", "100"});
  ASSERT_EQ(r.action, OptionsAction::Run) << r.szError;
  // Repeated --allow options add up, with or without a prefix length.
  EXPECT_EQ(r.options.allowed.size(), 2u);
  EXPECT_EQ(r.options.connectPorts, (std::vector<uint16_t>{443, 8443}));
  EXPECT_EQ(r.options.dwHeadTimeoutMs, 2000u);
  EXPECT_EQ(r.options.dwMaxConnectionsPerClient, 8u);
  EXPECT_EQ(r.options.dwMinRate, 100u);
  OptionsResult d = ParseOptions({});
  EXPECT_TRUE(d.options.allowed.empty());  // loopback only
  EXPECT_EQ(d.options.connectPorts, (std::vector<uint16_t>{443}));
  // A name is no address range, a trailing comma leaves an empty port, and port 0 cannot be
  // connected to.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--allow", "example.test"}, {"--connect-ports", "443,"}, {"--connect-ports", "0"}})
    EXPECT_EQ(ParseOptions(args).action, OptionsAction::Error) << args[1];
}

TEST(HostLog, PeerTextIsEscaped) {
  EXPECT_EQ(LogSafe("GET /a?b=c"), "GET /a?b=c");
  // CR and LF are escaped so that a peer's text cannot begin a log line of its own, and ESC so
  // that it cannot steer a terminal. The backslash is doubled to keep the result unambiguous: a
  // peer that literally sends \x0d does not look like one that sent a CR.
  EXPECT_EQ(LogSafe(std::string("a\x1b[31m\r\n\x7f\xff\\z", 12)),
            "a\\x1b[31m\\x0d\\x0a\\x7f\\xff\\\\z");
}
