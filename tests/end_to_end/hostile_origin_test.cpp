// Origins that try to bring content past the scanner, through webproxy with Torvane, in
// both scan modes. Each case has the origin send exactly the bytes it needs; the client
// gets the access-denied page, or the response as the origin sent it, and Torvane's log
// shows which responses were scanned.
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "tests/end_to_end/end_to_end_fixture.h"
#include "tests/host/support/raw_client.h"
#include "tests/host/support/test_origin.h"
#include "tests/support/test_clamd.h"
#include "tests/support/test_content.h"

namespace {

// What the client must get.
enum class Verdict {
  Refused,    // 403 with the template naming the test signature
  Intact,     // the origin's status and body bytes, whether scanned or not
  Unscanned,  // the same, and Torvane's log shows no scan of the URL
};

// How the origin ends its answer.
enum class Ending {
  Framed,  // the response ends by its framing; the connection stays open
  Close,   // the origin closes the connection after the bytes
  Reset,   // the origin resets the connection after the bytes
  Stall,   // the origin sends nothing more until the proxy gives up
};

struct Case {
  Verdict verdict = Verdict::Refused;
  std::string name;
  std::string target;    // path and query at the origin, different for every case
  std::string response;  // the origin's bytes
  Ending ending = Ending::Framed;
  std::string method = "GET";
  std::string requestFields;  // more request header lines, each ending in CRLF
  std::string fragment;       // appended to the URL the client asks for

  Case& Ends(Ending how) {
    ending = how;
    return *this;
  }
  Case& Method(std::string name) {
    method = std::move(name);
    return *this;
  }
  Case& RequestFields(std::string lines) {
    requestFields = std::move(lines);
    return *this;
  }
  Case& Fragment(std::string text) {
    fragment = std::move(text);
    return *this;
  }
};

Case Expect(Verdict verdict, std::string name, std::string target, std::string response) {
  Case c;
  c.verdict = verdict;
  c.name = std::move(name);
  c.target = std::move(target);
  c.response = std::move(response);
  return c;
}

constexpr int kOriginTimeoutSeconds = 2;
constexpr uint32_t kScanLimit = 300000;

std::string Response(const std::string& status, const std::string& fields, const std::string& body,
                     bool withLength = true) {
  return HttpResponse(status, "Content-Type: application/octet-stream\r\n" + fields, body,
                      withLength);
}

std::string BodyOfResponse(const std::string& response) {
  return response.substr(response.find("\r\n\r\n") + 4);
}

std::string StatusLineOf(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

class HostileOrigin : public EndToEnd {
 protected:
  // Serves every case at its target; an unknown target gets a 404. The cases are kept
  // by the fixture, which outlives the origin's threads.
  void Serve(const std::vector<Case>& cases) {
    served_ = cases;
    for (const Case& c : served_) byTarget_[c.target] = &c;
    origin_ =
        std::make_unique<TestOrigin>([this](const OriginRequest& req, OriginConnection& conn) {
          auto it = byTarget_.find(req.szTarget);
          if (it == byTarget_.end()) {
            conn.Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
            return false;
          }
          const Case& c = *it->second;
          conn.Send(c.response);
          switch (c.ending) {
            case Ending::Framed:
              return true;
            case Ending::Close:
              return false;
            case Ending::Reset: {
              linger hard{1, 0};
              setsockopt(conn.Fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
              return false;
            }
            case Ending::Stall:
              conn.Hold((kOriginTimeoutSeconds + 5) * 1000);
              return false;
          }
          return false;
        });
  }

  bool StartForCases() {
    return StartProxy({"--origin-timeout", std::to_string(kOriginTimeoutSeconds)});
  }

  std::string Url(const Case& c) const { return origin_->Url(c.target) + c.fragment; }

  // The whole response the client gets for the case.
  std::string Ask(const Case& c) {
    RawClient client(proxy_.Port());
    client.Send(c.method + " " + Url(c) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.requestFields +
                "Connection: close\r\n\r\n");
    return client.ReadUntilClosed(20000);
  }

  // Asks for every case, then checks the log once the proxy has stopped.
  // Whether the request reached the origin: a host may refuse some requests itself (a
  // URL over its limits, a method it does not forward), and then nothing of the origin
  // can reach the client.
  bool Forwarded(const Case& c) {
    for (const OriginRequest& request : origin_->Requests()) {
      if (request.szTarget == c.target) return true;
    }
    return false;
  }

  // Asks for every case, then checks the log once the proxy has stopped.
  void Run(const std::vector<Case>& cases) {
    std::vector<const Case*> refusedByTheHost;
    for (const Case& c : cases) {
      const std::string got = Ask(c);
      if (c.verdict == Verdict::Refused && !Forwarded(c)) {
        EXPECT_GE(StatusOf(got), 400) << c.name << ": " << got.substr(0, 200);
        refusedByTheHost.push_back(&c);
      } else if (c.verdict == Verdict::Refused) {
        const std::string page = BodyOf(got);
        EXPECT_TRUE(StatusOf(got) == 403 && page.find("Access denied") != std::string::npos &&
                    page.find("Torvane.Test.EICAR") != std::string::npos)
            << c.name << ": not refused\n"
            << got.substr(0, 200);
      } else {
        EXPECT_EQ(StatusLineOf(got), StatusLineOf(c.response)) << c.name;
        EXPECT_TRUE(BodyOf(got) == BodyOfResponse(c.response))
            << c.name << ": " << BodyOf(got).size() << " bytes of "
            << BodyOfResponse(c.response).size();
      }
    }
    std::string byTheHost;
    for (const Case* c : refusedByTheHost) byTheHost += c->name + "; ";
    RecordProperty("RefusedByTheHost", byTheHost);
    ASSERT_EQ(proxy_.Stop(), 0);
    const std::string log = TorvaneLog();
    for (const Case& c : cases) {
      std::string url = Url(c);
      std::transform(url.begin(), url.end(), url.begin(), ::tolower);
      const bool scanned = log.find("DoVirusScan: szURL " + url + "\n") != std::string::npos;
      if (c.verdict == Verdict::Unscanned) {
        EXPECT_FALSE(scanned) << c.name << ": scanned";
      } else if (c.verdict == Verdict::Refused && Forwarded(c)) {
        EXPECT_TRUE(scanned) << c.name << ": not scanned";
      }
    }
  }

  std::vector<Case> served_;
  std::map<std::string, const Case*> byTarget_;
  std::unique_ptr<TestOrigin> origin_;  // last: its threads end before the cases go
};

std::vector<Case> HoleCases() {
  const std::string zip = DeflatedZip("eicar.com", EicarBytes());
  const std::string mz = MzFile(EicarBytes() + std::string(2000, '\0'));
  const std::string html = HtmlPage(6000);
  const std::string clean = CleanZipOfSize(20000);
  const std::string length = std::to_string(mz.size());
  auto longTarget = [](const std::string& path, size_t urlLength) {
    // "http://127.0.0.1:NNNNN" stands before the target.
    return path + "?" + std::string(urlLength - 22 - path.size() - 1, 'q');
  };
  auto bodyOfSize = [&](size_t size) { return mz + std::string(size - mz.size(), 'p'); };
  const std::string bigHead = "X-Padding: " + std::string(3000, 'h') + "\r\n";

  constexpr Verdict kRefused = Verdict::Refused, kIntact = Verdict::Intact,
                    kUnscanned = Verdict::Unscanned;
  const std::string shortHead = "Content-Length: 90000\r\n";
  auto range = [&](size_t from) {
    return "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(mz.size() - 1) +
           "/" + length + "\r\n";
  };
  return {
      // Fields are read as fields.
      Expect(kRefused, "a field whose name ends in Content-Length", "/fields/x-length.zip",
             Response("200 OK", "X-Original-Content-Length: 7\r\n", zip)),
      Expect(kRefused, "a reason phrase naming a Content-Length", "/fields/reason.zip",
             "HTTP/1.1 200 Content-Length: 7\r\nContent-Length: " + std::to_string(zip.size()) +
                 "\r\n\r\n" + zip),
      Expect(kRefused, "a field value naming a gzip encoding", "/fields/x-note.exe",
             Response("200 OK", "X-Note: Content-Encoding: gzip\r\n", mz)),
      // Bodies shorter than their Content-Length.
      Expect(kRefused, "short body, origin closes", "/short/close.exe",
             Response("200 OK", shortHead, mz, false))
          .Ends(Ending::Close),
      Expect(kRefused, "short body, origin resets", "/short/reset.exe",
             Response("200 OK", shortHead, mz, false))
          .Ends(Ending::Reset),
      Expect(kRefused, "short body, origin stalls", "/short/stall.exe",
             Response("200 OK", shortHead, mz, false))
          .Ends(Ending::Stall),
      Expect(kIntact, "short clean body, origin closes", "/short/clean.zip",
             Response("200 OK", shortHead, clean, false))
          .Ends(Ending::Close),
      // Long URLs.
      Expect(kRefused, "URL of 8,500 bytes", longTarget("/long/8500.exe", 8500),
             Response("200 OK", "", mz)),
      Expect(kRefused, "URL of 40,000 bytes", longTarget("/long/40000.exe", 40000),
             Response("200 OK", "", mz)),
      // Methods that merely contain CONNECT, and one without a body.
      Expect(kRefused, "method XCONNECT", "/method/xconnect.exe", Response("200 OK", "", mz))
          .Method("XCONNECT"),
      Expect(kRefused, "method RECONNECT", "/method/reconnect.exe", Response("200 OK", "", mz))
          .Method("RECONNECT"),
      Expect(kIntact, "HEAD", "/method/head.exe",
             "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                 length + "\r\n\r\n")
          .Method("HEAD"),
      // Encoded bodies.
      Expect(kRefused, "gzip-encoded ZIP", "/coding/gzip.zip",
             Response("200 OK", "Content-Encoding: gzip\r\n", GzipBytes(zip))),
      Expect(kRefused, "deflate-encoded ZIP", "/coding/deflate.zip",
             Response("200 OK", "Content-Encoding: deflate\r\n", DeflateBytes(zip))),
      Expect(kRefused, "br-encoded ZIP", "/coding/br.zip",
             Response("200 OK", "Content-Encoding: br\r\n", BrotliBytes(zip))),
      Expect(kRefused, "gzip-encoded MZ", "/coding/gzip.exe",
             Response("200 OK", "Content-Encoding: gzip\r\n", GzipBytes(mz))),
      Expect(kRefused, "deflate-encoded MZ", "/coding/deflate.exe",
             Response("200 OK", "Content-Encoding: deflate\r\n", DeflateBytes(mz))),
      Expect(kRefused, "raw deflate sent as deflate, MZ", "/coding/raw-deflate.exe",
             Response("200 OK", "Content-Encoding: deflate\r\n", RawDeflateBytes(mz))),
      Expect(kRefused, "br-encoded MZ", "/coding/br.exe",
             Response("200 OK", "Content-Encoding: br\r\n", BrotliBytes(mz))),
      Expect(kUnscanned, "gzip-encoded HTML", "/coding/page.html",
             HttpResponse("200 OK", "Content-Type: text/html\r\nContent-Encoding: gzip\r\n",
                          GzipBytes(html))),
      Expect(kRefused, "claims gzip but is not", "/coding/not-gzip.exe",
             Response("200 OK", "Content-Encoding: gzip\r\n", mz)),
      Expect(kRefused, "claims br but is MZ", "/coding/not-br.exe",
             Response("200 OK", "Content-Encoding: br\r\n", mz)),
      Expect(kRefused, "a coding the filter cannot decode", "/coding/unknown.exe",
             Response("200 OK", "Content-Encoding: x-unknown\r\n", mz)),
      // A download behind a few bytes of HTML: scanned when a browser saves it.
      Expect(kRefused, "ZIP behind HTML, saved as a file", "/saved/prefixed.zip",
             HttpResponse("200 OK",
                          "Content-Type: text/html\r\nContent-Disposition: attachment; "
                          "filename=\"a.zip\"\r\n",
                          HtmlPage(60) + zip)),
      Expect(kUnscanned, "ZIP behind HTML, shown", "/shown/prefixed.zip",
             HttpResponse("200 OK", "Content-Type: text/html\r\n", HtmlPage(60) + zip)),
      // Statuses other than 200.
      Expect(kRefused, "201", "/status/201.exe", Response("201 Created", "", mz)),
      Expect(kRefused, "203", "/status/203.exe",
             Response("203 Non-Authoritative Information", "", mz)),
      Expect(kRefused, "404", "/status/404.exe", Response("404 Not Found", "", mz)),
      Expect(kRefused, "206 from byte 0", "/status/206-0.exe",
             Response("206 Partial Content", range(0), mz)),
      Expect(kRefused, "206 from byte 40", "/status/206-40.exe",
             Response("206 Partial Content", range(40), mz.substr(40))),
      Expect(kRefused, "Range: bytes=0-", "/status/range.exe",
             Response("206 Partial Content", range(0), mz))
          .RequestFields("Range: bytes=0-\r\n"),
      Expect(kUnscanned, "304", "/status/304.exe",
             "HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\n\r\n"),
      Expect(kUnscanned, "204", "/status/204.exe", "HTTP/1.1 204 No Content\r\n\r\n"),
      // The size limit counts the body.
      Expect(kRefused, "body one byte under the limit, 3 KB head", "/size/under.exe",
             Response("200 OK", bigHead, bodyOfSize(kScanLimit - 1))),
      Expect(kRefused, "body at the limit, 3 KB head", "/size/at.exe",
             Response("200 OK", bigHead, bodyOfSize(kScanLimit))),
      Expect(kUnscanned, "body one byte over the limit", "/size/over.exe",
             Response("200 OK", "", bodyOfSize(kScanLimit + 1))),
      // Exception patterns match the URL without query and fragment.
      Expect(kUnscanned, "exception text in the path", "/unscanned/x.exe",
             Response("200 OK", "", mz)),
      Expect(kRefused, "exception text in the query", "/query/x.exe?/unscanned/",
             Response("200 OK", "", mz)),
      Expect(kRefused, "exception text in the fragment", "/fragment/x.exe",
             Response("200 OK", "", mz))
          .Fragment("#/unscanned/"),
  };
}

TEST_P(HostileOrigin, NothingGetsPastTheScanner) {
  SetValue("MaxSizeForScanning", "REG_DWORD", std::to_string(kScanLimit));
  const std::vector<Case> cases = HoleCases();
  Serve(cases);
  ASSERT_TRUE(StartForCases()) << proxy_.Log();
  Run(cases);
}

// The scan folder on a file system too small for the download: the body cannot be held
// there beyond its first megabyte, which the scan file fills, and the folder is seen to be
// full before that. Never scanned as its first megabyte and reported clean: delivered
// whole (from memory and the scan folder) and counted as not scanned, or refused when
// OnScanFailure says so.
TEST_P(HostileOrigin, ScanFolderTooSmallForTheDownload) {
  const std::string folder = State("small-scan/");
  SmallFileSystem small(folder, "1m");
  if (!small.Mounted()) GTEST_SKIP() << "no tmpfs can be mounted here: " << small.Error();
  SetValue("ClamAVScanDirectory", "REG_SZ", folder);
  // The test string at the end of a stored member, 1.5 MB into the archive.
  const std::string zip = StoredZip("data.bin", PseudoRandomBytes(1500000, 3) + EicarBytes());
  const std::vector<Case> cases = {
      Expect(Verdict::Intact, "delivered", "/full/delivered.zip", Response("200 OK", "", zip)),
      Expect(Verdict::Refused, "refused", "/full/refused.zip", Response("200 OK", "", zip)),
  };
  Serve(cases);

  ASSERT_TRUE(StartForCases()) << proxy_.Log();
  std::string got = Ask(cases[0]);
  EXPECT_EQ(StatusOf(got), 200);
  EXPECT_TRUE(BodyOf(got) == zip) << BodyOf(got).size() << " bytes";
  // The working thread writes the statistics line on its next tick.
  const std::string url = Url(cases[0]);
  const std::string counted =
      "; Torvane.NotScanned.ScanFolderFull; " + url + "; 127.0.0.1; anonymous";
  const std::string statistics = MonthlyStatisticsFile(State("statistics/"));
  for (int waited = 0; waited < 300 && ReadWholeFile(statistics).find(counted) == std::string::npos;
       ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(ReadWholeFile(statistics).find(counted), std::string::npos);
  ASSERT_EQ(proxy_.Stop(), 0);
  const std::string log = TorvaneLog();
  EXPECT_NE(log.find("OnSendRawData: scan failed (ScanFolderFull), the response is delivered "
                     "unscanned: " +
                     url),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("has 0 bytes free, the body needs "), std::string::npos);
  EXPECT_EQ(log.find("DoVirusScan: szURL " + url + "\n"), std::string::npos);

  SetValue("OnScanFailure", "REG_SZ", "refuse");
  ASSERT_TRUE(StartForCases()) << proxy_.Log();
  got = Ask(cases[1]);
  EXPECT_EQ(StatusOf(got), 403);
  EXPECT_NE(BodyOf(got).find("Access denied"), std::string::npos) << BodyOf(got);
  EXPECT_NE(BodyOf(got).find("Torvane.NotScanned.ScanFolderFull"), std::string::npos)
      << BodyOf(got);
  ASSERT_EQ(proxy_.Stop(), 0);
  EXPECT_EQ(ReadWholeFile(State("viruscache.txt")).find("/full/"), std::string::npos);
}

// Archives padded past the engine's limits: what lies past a limit is not scanned, so
// they are never delivered as scanned and clean. Delivered and counted as not scanned, or
// refused when OnScanFailure says so; the URLs never go into the virus cache.
TEST_P(HostileOrigin, ArchivesBeyondTheEngineLimitsAreNotScannedClean) {
  std::vector<ZipMember> members = PaddingMembers(1000, "padding");
  const std::string oneMoreThanTheLimit = DeflatedZipOf(members);
  members.push_back({"eicar.com", EicarBytes()});
  const std::string testFileAfterThePadding = DeflatedZipOf(members);
  const std::string nested = NestedZip(6, "inner.txt", "innermost text");
  std::vector<Case> cases;
  for (const char* ending : {"delivered", "refused"}) {
    const std::string folder = std::string("/limits/") + ending;
    const Verdict verdict = std::string(ending) == "refused" ? Verdict::Refused : Verdict::Intact;
    cases.push_back(Expect(verdict, "1000 members", folder + "/members.zip",
                           Response("200 OK", "", oneMoreThanTheLimit)));
    cases.push_back(Expect(verdict, "the test file after 1000 members", folder + "/eicar.zip",
                           Response("200 OK", "", testFileAfterThePadding)));
    cases.push_back(Expect(verdict, "6 levels of ZIPs", folder + "/nested.zip",
                           Response("200 OK", "", nested)));
  }
  Serve(cases);

  ASSERT_TRUE(StartForCases()) << proxy_.Log();
  const std::string statistics = MonthlyStatisticsFile(State("statistics/"));
  for (const Case& c : cases) {
    if (c.verdict != Verdict::Intact) continue;
    const std::string got = Ask(c);
    EXPECT_EQ(StatusOf(got), 200) << c.name;
    EXPECT_TRUE(BodyOf(got) == BodyOfResponse(c.response)) << c.name;
    // The working thread writes the statistics line on its next tick.
    const std::string counted =
        "; Torvane.NotScanned.LimitsExceeded; " + Url(c) + "; 127.0.0.1; anonymous";
    for (int waited = 0;
         waited < 300 && ReadWholeFile(statistics).find(counted) == std::string::npos; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(ReadWholeFile(statistics).find(counted), std::string::npos) << c.name;
  }
  ASSERT_EQ(proxy_.Stop(), 0);
  const std::string log = TorvaneLog();
  for (const Case& c : cases) {
    if (c.verdict != Verdict::Intact) continue;
    EXPECT_NE(
        log.find("scan failed (LimitsExceeded), the response is delivered unscanned: " + Url(c)),
        std::string::npos)
        << c.name;
  }
  EXPECT_EQ(log.find("DoVirusScan: No virus detected."), std::string::npos);

  SetValue("OnScanFailure", "REG_SZ", "refuse");
  ASSERT_TRUE(StartForCases()) << proxy_.Log();
  for (const Case& c : cases) {
    if (c.verdict != Verdict::Refused) continue;
    const std::string got = Ask(c);
    EXPECT_EQ(StatusOf(got), 403) << c.name;
    EXPECT_NE(BodyOf(got).find("Torvane.NotScanned.LimitsExceeded"), std::string::npos)
        << c.name << ": " << BodyOf(got);
  }
  ASSERT_EQ(proxy_.Stop(), 0);
  EXPECT_EQ(ReadWholeFile(State("viruscache.txt")).find("/limits/"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Torvane, HostileOrigin,
                         ::testing::Values(std::string("library"), std::string("clamdscan")),
                         ModeName);

}  // namespace
