// Clients that ask for parts of a download (Range), through webproxy with Torvane, in both
// scan modes, against nginx, which answers ranges itself: the infected ZIP fetched in two
// parts is refused, since the whole is what is scanned; a clean download resumed with
// curl -C - ends whole and identical; an excepted URL keeps its parts; and with
// RangeRequests pass each part comes as the origin sends it.
#include "tests/end_to_end/end_to_end_fixture.h"
#include "tests/support/child_process.h"

namespace {

class RangeEndToEnd : public EndToEnd {
 protected:
  // curl -r RANGE URL through the proxy.
  CurlResult Part(const std::string& path, const std::string& range) {
    return CurlThrough(proxy_.ProxyUrl(), {nginx_.Url(path)}, {"-r", range});
  }
};

TEST_P(RangeEndToEnd, InfectedZipInTwoPartsIsRefused) {
  ASSERT_TRUE(StartProxy()) << proxy_.Log();
  for (const char* range : {"0-79", "80-"}) {
    CurlResult r = Part("/eicar.zip", range);
    EXPECT_EQ(r.iStatus, 403) << range;
    EXPECT_NE(r.body.find("Torvane.Test.EICAR"), std::string::npos) << range << ": " << r.body;
  }
  EXPECT_TRUE(WaitForLog("OnPreProcHeaders: Range bytes=0-79 taken off the request (done)"))
      << TorvaneLog();
  // An excepted URL keeps its parts.
  CurlResult part = Part("/unscanned/eicar.zip", "0-79");
  EXPECT_EQ(part.iStatus, 206);
  EXPECT_EQ(part.body, WwwFile("eicar.zip").substr(0, 80));
}

// The client asks for the rest of a file it holds the start of; the origin is asked for
// the whole, which is scanned, and the client gets the rest cut from it.
TEST_P(RangeEndToEnd, ResumedCleanDownloadEndsWhole) {
  ASSERT_TRUE(StartProxy()) << proxy_.Log();
  const std::string clean = WwwFile("clean.zip");
  const std::string file = dir_.File("resumed.zip");
  WriteWholeFile(file, clean.substr(0, 100000));
  CommandResult run = RunCommand({"curl", "-sS", "--max-time", "60", "-x", proxy_.ProxyUrl(), "-C",
                                  "-", "-o", file, nginx_.Url("/clean.zip")},
                                 {{"http_proxy", ""}, {"no_proxy", ""}}, 90000);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(ReadWholeFile(file) == clean) << ReadWholeFile(file).size() << " bytes";
  EXPECT_TRUE(WaitForLog("DoVirusScan: No virus detected.")) << TorvaneLog();
  EXPECT_TRUE(WaitForLog("OnSendRawData: bytes 100000-")) << TorvaneLog();
}

TEST_P(RangeEndToEnd, PassLetsEachPartComeAsTheOriginSendsIt) {
  SetValue("RangeRequests", "REG_SZ", "pass");
  ASSERT_TRUE(StartProxy()) << proxy_.Log();
  CurlResult first = Part("/eicar.zip", "0-79");
  CurlResult rest = Part("/eicar.zip", "80-");
  EXPECT_EQ(first.iStatus, 206);
  EXPECT_EQ(rest.iStatus, 206);
  // Each part alone holds too little of the test file to be found: what "whole" is for.
  EXPECT_TRUE(first.body + rest.body == WwwFile("eicar.zip"));
}

INSTANTIATE_TEST_SUITE_P(Torvane, RangeEndToEnd,
                         ::testing::Values(std::string("library"), std::string("clamdscan")),
                         ModeName);

}  // namespace
