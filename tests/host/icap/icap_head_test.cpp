// The ICAP request head, the Encapsulated, Preview and Allow fields, and the HTTP
// heads an ICAP message carries.
#include <gtest/gtest.h>

#include "host/icap/head_lines.h"
#include "host/icap/http_head.h"
#include "host/icap/icap_request.h"

namespace {

TEST(IcapHeadTest, FindsTheEndOfAHead) {
  struct Case {
    std::string data;
    size_t end;
  };
  // The result is the offset just past the blank line, so "rest" is not counted. The second case
  // has three line ends of one byte instead of two and so gives 37 instead of 40. A blank line
  // that has only its CR so far is not an end.
  const Case cases[] = {
      {"OPTIONS icap://h/s ICAP/1.0\r\nHost: h\r\n\r\nrest", 40},
      {"OPTIONS icap://h/s ICAP/1.0\nHost: h\n\nrest", 37},
      {"OPTIONS icap://h/s ICAP/1.0\r\nHost: h\r\n", std::string::npos},
      {"OPTIONS icap://h/s ICAP/1.0\r\nHost: h\r\n\r", std::string::npos},
      {"", std::string::npos},
  };
  for (const Case& c : cases) EXPECT_EQ(FindHeadEnd(c.data), c.end) << c.data;
}

TEST(IcapHeadTest, ParsesARequestHead) {
  IcapRequestHead head;
  std::string szError;
  // The return value is the status to refuse the request with, and 0 means the head was accepted.
  ASSERT_EQ(ParseIcapRequestHead("RESPMOD icap://127.0.0.1:1344/torvane?x=1 ICAP/1.0\r\n"
                                 "Host: 127.0.0.1:1344\r\n"
                                 "Encapsulated:  req-hdr=0, res-hdr=40, res-body=90 \r\n"
                                 "X-Empty:\r\n\r\n",
                                 head, szError),
            0u)
      << szError;
  EXPECT_EQ(head.method, IcapMethod::Respmod);
  EXPECT_EQ(head.szUri, "icap://127.0.0.1:1344/torvane?x=1");
  // The service path leaves out host, port and query, while szUri keeps the URI as it was sent.
  EXPECT_EQ(head.szServicePath, "/torvane");
  ASSERT_EQ(head.fields.size(), 3u);
  // Blanks around a value are stripped and those inside it stay. A field without a value is kept
  // with an empty one, so it still counts among the three.
  EXPECT_EQ(head.fields[1].szValue, "req-hdr=0, res-hdr=40, res-body=90");
  EXPECT_EQ(head.fields[2].szValue, "");

  // The same head object is filled again. An unknown method is not a parse error but comes back as
  // Other, the scheme may be in upper case, and a URI without a path stands for "/".
  ASSERT_EQ(ParseIcapRequestHead("GET ICAP://h ICAP/1.0\r\n\r\n", head, szError), 0u);
  EXPECT_EQ(head.method, IcapMethod::Other);
  EXPECT_EQ(head.szServicePath, "/");
}

TEST(IcapHeadTest, RefusesMalformedRequestHeads) {
  struct Case {
    std::string head;
    unsigned uStatus;
  };
  // Only another version of ICAP itself gives 505; another protocol name is a plain 400. The
  // request line takes exactly one space between its three parts, so two spaces or a fourth part
  // are refused. Continuation lines and a CR inside a value are refused as well, as is a head that
  // lacks its blank line.
  const Case cases[] = {
      {"RESPMOD icap://h/torvane ICAP/2.0\r\n\r\n", 505},
      {"RESPMOD icap://h/torvane HTTP/1.1\r\n\r\n", 400},
      {"RESPMOD icap://h/torvane\r\n\r\n", 400},
      {"RESPMOD  icap://h/torvane ICAP/1.0\r\n\r\n", 400},
      {"RESPMOD icap://h/torvane ICAP/1.0 x\r\n\r\n", 400},
      {"RESPMOD http://h/torvane ICAP/1.0\r\n\r\n", 400},
      {"RESPMOD icap:///torvane ICAP/1.0\r\n\r\n", 400},
      {"RESP(MOD icap://h/torvane ICAP/1.0\r\n\r\n", 400},
      {"\r\n", 400},
      {"RESPMOD icap://h/torvane ICAP/1.0\r\nHost h\r\n\r\n", 400},
      {"RESPMOD icap://h/torvane ICAP/1.0\r\nHo st: h\r\n\r\n", 400},
      {"RESPMOD icap://h/torvane ICAP/1.0\r\nHost: h\r\n folded\r\n\r\n", 400},
      {"RESPMOD icap://h/torvane ICAP/1.0\r\nHost: a\rb\r\n\r\n", 400},
      {std::string("RESPMOD icap://h/torvane ICAP/1.0\r\nHost: a\0b\r\n\r\n", 42), 400},
      {"RESPMOD icap://h/torvane ICAP/1.0\r\nHost: h\r\n", 400},
      {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    IcapRequestHead head;
    std::string szError;
    EXPECT_EQ(ParseIcapRequestHead(c.head, head, szError), c.uStatus) << c.head;
    EXPECT_FALSE(szError.empty()) << c.head;
  }
}

TEST(IcapHeadTest, ReadsTheEncapsulatedField) {
  struct Case {
    IcapMethod method;
    std::string value;
    std::optional<size_t> reqHdr, resHdr;
    BodyKind body;
    size_t bodyOffset;
  };
  // Each head's length is the distance to the next offset: in the first case the request head has
  // 137 bytes and the response head 159. The body offset is therefore the length of all heads
  // together, and it is set for null-body too. A head that isn't listed must come back as no
  // value, not as 0. The blank after the comma is optional.
  const Case cases[] = {
      {IcapMethod::Respmod, "req-hdr=0, res-hdr=137, res-body=296", 0, 137, BodyKind::Response,
       296},
      {IcapMethod::Respmod, "res-hdr=0, res-body=80", std::nullopt, 0, BodyKind::Response, 80},
      {IcapMethod::Respmod, "req-hdr=0,res-hdr=10,null-body=20", 0, 10, BodyKind::None, 20},
      {IcapMethod::Reqmod, "req-hdr=0, null-body=110", 0, std::nullopt, BodyKind::None, 110},
      {IcapMethod::Reqmod, "req-hdr=0, req-body=200", 0, std::nullopt, BodyKind::Request, 200},
      {IcapMethod::Options, "null-body=0", std::nullopt, std::nullopt, BodyKind::None, 0},
      {IcapMethod::Options, "opt-body=0", std::nullopt, std::nullopt, BodyKind::Options, 0},
  };
  for (const Case& c : cases) {
    Encapsulated enc;
    std::string szError;
    ASSERT_TRUE(ParseEncapsulated(c.value, c.method, enc, szError)) << c.value << ": " << szError;
    EXPECT_EQ(enc.reqHdr, c.reqHdr) << c.value;
    EXPECT_EQ(enc.resHdr, c.resHdr) << c.value;
    EXPECT_EQ(enc.body, c.body) << c.value;
    EXPECT_EQ(enc.bodyOffset, c.bodyOffset) << c.value;
  }
}

TEST(IcapHeadTest, RefusesWrongEncapsulatedFields) {
  struct Case {
    IcapMethod method;
    std::string value;
  };
  // Offsets must start at 0 and rise strictly, since two equal ones would mean an empty head. The
  // 20-digit offset doesn't fit into 64 bits and must be refused, not wrapped round. With no heads
  // listed the body can only be at 0, so "null-body=5" fails for OPTIONS. The same text can be
  // right for one method and wrong for another, which is why each case names its method.
  const Case cases[] = {
      {IcapMethod::Respmod, ""},
      {IcapMethod::Respmod, "req-hdr=0, res-body=100"},              // no response head
      {IcapMethod::Respmod, "res-hdr=0, req-hdr=50, res-body=100"},  // wrong order
      {IcapMethod::Respmod, "req-hdr=5, res-hdr=50, res-body=100"},  // does not start at 0
      {IcapMethod::Respmod, "req-hdr=0, res-hdr=50, res-body=50"},   // empty head
      {IcapMethod::Respmod, "req-hdr=0, res-hdr=50, res-body=40"},   // backwards
      {IcapMethod::Respmod, "req-hdr=0, res-hdr=0, res-body=40"},
      {IcapMethod::Respmod, "res-hdr=0, res-hdr=10, res-body=40"},    // twice
      {IcapMethod::Respmod, "res-hdr=0, res-body=40, null-body=50"},  // body not last
      {IcapMethod::Respmod, "res-hdr=0, req-body=40"},                // wrong body
      {IcapMethod::Respmod, "res-hdr=0"},                             // no body entry
      {IcapMethod::Respmod, "res-hdr=0, res-body=x"},
      {IcapMethod::Respmod, "res-hdr=0, res-body=-1"},
      {IcapMethod::Respmod, "res-hdr=0, res-body=99999999999999999999"},
      {IcapMethod::Respmod, "res-hdr=0, res-body"},
      {IcapMethod::Respmod, "res-hdr=0, trailer=10, res-body=40"},
      {IcapMethod::Reqmod, "null-body=0"},  // no request head
      {IcapMethod::Reqmod, "req-hdr=0, res-hdr=10, null-body=40"},
      {IcapMethod::Reqmod, "req-hdr=0, res-body=40"},
      {IcapMethod::Options, "req-hdr=0, null-body=10"},
      {IcapMethod::Options, "null-body=5"},
  };
  for (const Case& c : cases) {
    Encapsulated enc;
    std::string szError;
    EXPECT_FALSE(ParseEncapsulated(c.value, c.method, enc, szError)) << c.value;
    EXPECT_FALSE(szError.empty()) << c.value;
  }
}

TEST(IcapHeadTest, ReadsPreviewAndAllow) {
  std::optional<uint64_t> preview;
  std::string szError;
  ASSERT_TRUE(ReadPreview({{"Host", "h"}}, preview, szError));
  // A missing field is a success with no value. That differs from "Preview: 0" below, which is a
  // real preview of no bytes.
  EXPECT_FALSE(preview.has_value());
  ASSERT_TRUE(ReadPreview({{"preview", "1024"}}, preview, szError));
  EXPECT_EQ(preview, 1024u);
  ASSERT_TRUE(ReadPreview({{"Preview", "0"}}, preview, szError));
  EXPECT_EQ(preview, 0u);
  // Only plain decimal digits pass; a sign, a unit, an inner blank or a hex prefix fails the whole
  // field, so no leading part such as the 10 of "10k" is used.
  for (const char* szBad : {"", "-1", "10k", "1 024", "0x10"})
    EXPECT_FALSE(ReadPreview({{"Preview", szBad}}, preview, szError)) << szBad;

  EXPECT_TRUE(Allows204({{"Allow", "204"}}));
  // All Allow fields are looked through and each one is read as a list, with names compared
  // without regard to case. An entry must match as a whole, so "2040" doesn't count as 204.
  EXPECT_TRUE(Allows204({{"Allow", "trailers"}, {"allow", "206, 204"}}));
  EXPECT_FALSE(Allows204({{"Allow", "trailers"}}));
  EXPECT_FALSE(Allows204({{"Allow", "2040"}}));
  EXPECT_FALSE(Allows204({{"X-Allow", "204"}}));
}

TEST(IcapHeadTest, ParsesEncapsulatedHttpHeads) {
  RequestHead request;
  std::string szError;
  ASSERT_TRUE(ParseHttpRequestHead(
      "GET http://example.com/a?b HTTP/1.1\r\nHost: example.com\r\n\r\n", request, szError))
      << szError;
  EXPECT_EQ(request.szMethod, "GET");
  EXPECT_EQ(request.szTarget, "http://example.com/a?b");
  // The version is held as one number, major times ten plus minor: 11 for HTTP/1.1 and 10 for
  // HTTP/1.0.
  EXPECT_EQ(request.iVersion, 11);
  EXPECT_EQ(AbsoluteTarget(request), "http://example.com/a?b");
  // With only a path in the target, the absolute form is put together from the Host field and
  // comes out the same as before. Formatting uses the target as it now stands, not the one that
  // was parsed.
  request.szTarget = "/a?b";
  EXPECT_EQ(AbsoluteTarget(request), "http://example.com/a?b");
  EXPECT_EQ(FormatRequestHead(request), "GET /a?b HTTP/1.1\r\nHost: example.com\r\n\r\n");
  ASSERT_TRUE(ParseHttpRequestHead("CONNECT example.com:443 HTTP/1.0\r\n\r\n", request, szError));
  // The target of CONNECT is a host and port, and it is returned without a scheme or path.
  EXPECT_EQ(AbsoluteTarget(request), "example.com:443");

  ResponseHead response;
  ASSERT_TRUE(ParseHttpResponseHead("HTTP/1.0 404 Not Found\r\nA: b\r\n\r\n", response, szError));
  EXPECT_EQ(response.iVersion, 10);
  EXPECT_EQ(response.uStatus, 404u);
  EXPECT_EQ(response.szReason, "Not Found");
  ASSERT_TRUE(ParseHttpResponseHead("HTTP/1.1 200\r\n\r\n", response, szError));
  EXPECT_EQ(response.szReason, "");
  // The blank after the status is written even when the reason is empty. The extra fields go in
  // before the blank line and bring their own line end.
  EXPECT_EQ(FormatResponseHead(response, "X-A: 1\r\n"), "HTTP/1.1 200 \r\nX-A: 1\r\n\r\n");

  // The text must be exactly one head: a missing blank line is refused, and so are bytes after it.
  for (const char* szBad : {"GET / HTTP/2.0\r\n\r\n", "GET /\r\n\r\n", "GET / HTTP/1.1\r\n",
                            "GET / HTTP/1.1\r\n\r\nextra", "G\x01T / HTTP/1.1\r\n\r\n"})
    EXPECT_FALSE(ParseHttpRequestHead(szBad, request, szError)) << szBad;
  // A status needs exactly three digits and a value of at least 100, so "20", "2000" and "099" all
  // fail. The last case has a good status line and fails on its field line alone.
  for (const char* szBad :
       {"HTTP/1.1 20 OK\r\n\r\n", "HTTP/1.1 abc OK\r\n\r\n", "HTTP/1.1 099 x\r\n\r\n",
        "HTTP/1.1 2000 OK\r\n\r\n", "ICAP/1.0 200 OK\r\n\r\n", "HTTP/1.1 200 OK\r\nbad\r\n\r\n"})
    EXPECT_FALSE(ParseHttpResponseHead(szBad, response, szError)) << szBad;
}

}  // namespace
