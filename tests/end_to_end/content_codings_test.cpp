// Coded downloads through webproxy with Torvane, in both scan modes, fetched with curl
// --compressed, which decodes them as browsers do: each coding alone, stacked, in mixed
// letter case, unknown and five deep, over an infected and a clean content. What curl can
// decode is scanned as such; where the scan cannot see all of it, the infected content is
// still refused as far as it is seen, and the clean one is delivered as not scanned.
#include <functional>

#include "tests/end_to_end/end_to_end_fixture.h"
#include "tests/host/support/test_origin.h"
#include "tests/support/test_clamd.h"
#include "tests/support/test_content.h"

namespace {

class CodingsEndToEnd : public EndToEnd {};

struct CodingCase {
  const char* name;
  const char* field;  // the Content-Encoding value
  std::function<std::string(const std::string&)> body;
  bool found;          // the infected content is found
  const char* reason;  // why a clean scan fails, "" when it does not
};

TEST_P(CodingsEndToEnd, CurlDecodesWhatTheScanSaw) {
  const std::string infected = MzFile(EicarBytes() + PseudoRandomBytes(20000, 21));
  const std::string clean = MzFile(PseudoRandomBytes(20000, 22));
  auto coded = [](const char* codings) {
    return [codings](const std::string& content) { return ContentCoded(codings, content); };
  };
  const std::vector<CodingCase> cases = {
      {"gzip", "gzip", coded("gzip"), true, ""},
      {"deflate", "deflate", coded("deflate"), true, ""},
      {"br", "br", coded("br"), true, ""},
      {"zstd", "zstd", coded("zstd"), true, ""},
      {"gzip, br", "gzip, br", coded("gzip, br"), true, ""},
      {"br, gzip", "br, gzip", coded("br, gzip"), true, ""},
      {"br, br", "br, br", coded("br, br"), true, ""},
      {"deflate, deflate", "deflate, deflate", coded("deflate, deflate"), true, ""},
      {"gzip, zstd", "gzip, zstd", coded("gzip, zstd"), true, ""},
      {"mixed case", "GZIP, Br", coded("gzip, br"), true, ""},
      {"x-gzip", "x-gzip", coded("gzip"), true, ""},
      {"identity, br", "identity, br", coded("br"), true, ""},
      // Not decoded, not found: as OnScanFailure deliver says, delivered as not scanned.
      {"five codings", "br, br, br, br, br", coded("br, br, br, br, br"), false, "UnknownEncoding"},
      {"unknown coding", "x-unknown", coded(""), true, "UnknownEncoding"},
      {"deflate and 80 bytes behind it", "deflate",
       [](const std::string& c) { return DeflateBytes(c) + PseudoRandomBytes(80, 23); }, true,
       "DecodingIncomplete"},
      {"past the engine's limit", "gzip",
       [](const std::string& c) { return GzipBytes(c + std::string(11000000, '\0')); }, true,
       "DecodedTooLarge"},
  };
  std::vector<std::pair<std::string, std::string>> bodies;  // by target
  for (size_t i = 0; i < cases.size(); ++i) {
    for (bool bad : {true, false}) {
      const std::string target = "/coded/" + std::to_string(i) + (bad ? "/infected" : "/clean");
      const std::string body = cases[i].body(bad ? infected : clean);
      bodies.emplace_back(target,
                          "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                          "Content-Encoding: " +
                              std::string(cases[i].field) + "\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body);
    }
  }
  TestOrigin origin([&](const OriginRequest& request, OriginConnection& conn) {
    for (const auto& [target, response] : bodies) {
      if (target == request.szTarget) return conn.Send(response);
    }
    conn.Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    return false;
  });
  ASSERT_TRUE(StartProxy()) << proxy_.Log();
  std::vector<std::string> unscanned;
  for (size_t i = 0; i < cases.size(); ++i) {
    const CodingCase& c = cases[i];
    for (bool bad : {true, false}) {
      const std::string what = std::string(c.name) + (bad ? ", infected" : ", clean");
      const std::string url =
          origin.Url("/coded/" + std::to_string(i) + (bad ? "/infected" : "/clean"));
      CurlResult r = CurlThrough(proxy_.ProxyUrl(), {url}, {"--compressed"});
      if (bad && c.found) {
        EXPECT_EQ(r.iStatus, 403) << what;
        EXPECT_NE(r.body.find("Torvane.Test.EICAR"), std::string::npos) << what;
        continue;
      }
      EXPECT_EQ(r.iStatus, 200) << what;
      if (*c.reason == '\0') {
        EXPECT_TRUE(r.body == clean) << what << ": " << r.body.size() << " bytes, " << r.err;
      } else {
        unscanned.push_back(std::string("scan failed (") + c.reason +
                            "), the response is delivered unscanned: " + url);
      }
    }
  }
  ASSERT_EQ(proxy_.Stop(), 0);
  const std::string log = TorvaneLog();
  for (const std::string& line : unscanned) EXPECT_NE(log.find(line), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Torvane, CodingsEndToEnd,
                         ::testing::Values(std::string("library"), std::string("clamdscan")),
                         ModeName);

}  // namespace
