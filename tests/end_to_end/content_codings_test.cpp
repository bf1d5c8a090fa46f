// Coded downloads through webproxy with Torvane, in both scan modes, fetched with curl
// --compressed, which decodes them as browsers do: the codings of CodingCases over an
// infected and a clean content. What curl decodes is what was scanned; where the scan
// cannot see all of it, the infected content is still refused as far as it is seen, and
// the clean one is delivered as not scanned (OnScanFailure deliver).
#include "tests/end_to_end/end_to_end_fixture.h"
#include "tests/host/support/test_origin.h"
#include "tests/support/coding_cases.h"

namespace {

class CodingsEndToEnd : public EndToEnd {};

TEST_P(CodingsEndToEnd, CurlDecodesWhatTheScanSaw) {
  const std::string infected = InfectedCodingContent();
  const std::string clean = CleanCodingContent();
  const std::vector<CodingCase> cases = CodingCases();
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
