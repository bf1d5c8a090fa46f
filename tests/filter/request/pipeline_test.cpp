// The response path end to end inside the filter: responses fed through the test host
// in the chunkings a real origin produces, scanned by clamdscan against a private
// clamd, and released byte for byte or replaced by the access-denied page.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "filter/cache/virus_cache.h"
#include "filter/core/raw_data.h"
#include "filter/core/response_buffer.h"
#include "filter/scan/content_decoding.h"
#include "filter/scan/engine_library.h"
#include "platform/last_error.h"
#include "tests/filter/request/pipeline_fixture.h"
#include "tests/support/coding_cases.h"
#include "tests/support/filter_fixture.h"
#include "tests/support/test_clamd.h"
#include "tests/support/test_content.h"

ISAPI_EXPORT DWORD HttpFilterProc(HTTP_FILTER_CONTEXT* pfc, DWORD notificationType,
                                  LPVOID pvNotification);

namespace {

class ChunkingTest : public PipelineTest, public ::testing::WithParamInterface<Chunking> {};

// A clean ZIP, an infected ZIP (EICAR deflated inside) and an infected "MZ" file, with
// and without a Content-Length.
TEST_P(ChunkingTest, ScannedContentEndsAsItsVerdictSays) {
  struct Case {
    const char* name;
    std::string body;
    bool infected;
  } cases[] = {
      {"clean ZIP", CleanZipOfSize(40000), false},
      {"infected ZIP", DeflatedZip("eicar.com", EicarBytes()), true},
      {"infected MZ", MzFile(EicarBytes() + std::string(3000, '\0')), true},
  };
  int request = 0;
  for (const Case& c : cases) {
    for (bool withLength : {true, false}) {
      const std::string what = std::string(c.name) + (withLength ? "" : ", no Content-Length");
      const std::string url = "http://origin.test/file" + std::to_string(++request);
      const std::string response =
          HttpResponse("200 OK", "Content-Type: application/octet-stream\r\n", c.body, withLength);
      Outcome outcome = Request(Split(response, GetParam()), url);
      EXPECT_EQ(outcome.scans, 1) << what;
      if (c.infected) {
        ExpectAccessDenied(outcome, url, what);
        // With a length the scan runs on the chunk that completes the body.
        EXPECT_EQ(withLength ? outcome.rawDataStatus : outcome.endStatus, SF_STATUS_REQ_FINISHED)
            << what;
      } else {
        EXPECT_EQ(outcome.delivered, response) << what;
        if (withLength) {
          EXPECT_EQ(outcome.written, "") << what << ": released as raw data";
          EXPECT_EQ(outcome.endStatus, SF_STATUS_REQ_NEXT_NOTIFICATION) << what;
        } else {
          EXPECT_EQ(outcome.written, response) << what << ": one WriteClient at the end";
          EXPECT_EQ(outcome.endStatus, SF_STATUS_REQ_FINISHED) << what;
        }
      }
      ExpectNothingLeft(what);
    }
  }
}

// Content that needs no scan goes through untouched and unscanned.
TEST_P(ChunkingTest, UnscannedContentPassesUntouched) {
  struct Case {
    const char* name;
    std::string response;
  } cases[] = {
      {"HTML page", HttpResponse("200 OK", "Content-Type: text/html\r\n", HtmlPage(10000))},
      {"JPEG", HttpResponse("200 OK", "Content-Type: image/jpeg\r\n", JpegBytes(30000))},
      {"304", "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n"},
      {"204", "HTTP/1.1 204 No Content\r\n\r\n"},
      {"Content-Length over the limit",
       HttpResponse("200 OK", "", MzFile(EicarBytes() + std::string(maxSize_, 'x')))},
  };
  for (const Case& c : cases) {
    Outcome outcome = Request(Split(c.response, GetParam()));
    EXPECT_EQ(outcome.delivered, c.response) << c.name;
    EXPECT_EQ(outcome.written, "") << c.name;
    EXPECT_EQ(outcome.scans, 0) << c.name;
    EXPECT_EQ(outcome.endStatus, SF_STATUS_REQ_NEXT_NOTIFICATION) << c.name;
    ExpectNothingLeft(c.name);
  }
}

// Heads that would have an infected body pass if they were read as text, or if only a
// 200 were scanned: each is read as HTTP, and the body is scanned.
TEST_P(ChunkingTest, MisleadingHeadsDoNotKeepTheBodyFromTheScan) {
  const std::string body = MzFile(EicarBytes() + std::string(3000, 'm'));
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  struct Case {
    const char* name;
    std::string response;
  } cases[] = {
      {"claims gzip but is not", HttpResponse("200 OK", "Content-Encoding: gzip\r\n", body)},
      {"a coding the filter cannot decode",
       HttpResponse("200 OK", "Content-Encoding: compress\r\n", body)},
      {"gzip named in another field",
       HttpResponse("200 OK", "X-Note: Content-Encoding: gzip\r\n", body)},
      {"a field whose name ends in Content-Length",
       HttpResponse("200 OK", "X-Original-Content-Length: 7\r\n", body)},
      {"Content-Length in the reason phrase", HttpResponse("200 Content-Length: 7", "", body)},
      {"Content-Length twice", HttpResponse("200 OK", length, body)},
      {"Content-Length conflicting", HttpResponse("200 OK", "Content-Length: 7\r\n", body)},
      {"Content-Length over the limit beside another",
       HttpResponse("200 OK", "Content-Length: 999999999\r\n", body)},
      {"201", HttpResponse("201 Created", "", body)},
      {"203", HttpResponse("203 Non-Authoritative Information", "", body)},
      {"404", HttpResponse("404 Not Found", "", body)},
      {"500 without a length", HttpResponse("500 Internal Server Error", "", body, false)},
      {"206 from byte 0",
       HttpResponse("206 Partial Content", "Content-Range: bytes 0-99/9999\r\n", body)},
      {"206 from inside the content",
       HttpResponse("206 Partial Content", "Content-Range: bytes 40-9999/9999\r\n",
                    body.substr(40))},
      {"a transfer coding the host left in place",
       HttpResponse("200 OK", "Transfer-Encoding: chunked\r\n", "1000\r\n" + body + "\r\n0\r\n\r\n",
                    false)},
      {"an interim response first",
       "HTTP/1.1 100 Continue\r\n\r\n" + HttpResponse("200 OK", "", body)},
  };
  int request = 0;
  for (const Case& c : cases) {
    const std::string url = "http://origin.test/misleading" + std::to_string(++request);
    Outcome outcome = Request(Split(c.response, GetParam()), url);
    EXPECT_EQ(outcome.scans, 1) << c.name;
    ExpectAccessDenied(outcome, url, c.name);
    ExpectNothingLeft(c.name);
  }
}

// A coded body is classified and scanned as what it holds; the client still gets the
// coded bytes as the origin sent them. Compressed pages are not scanned.
TEST_P(ChunkingTest, CodedBodiesAreScannedAsWhatTheyHold) {
  const std::string zip = DeflatedZip("eicar.com", EicarBytes());
  const std::string mz = MzFile(EicarBytes() + PseudoRandomBytes(3000, 4));
  const std::string html = HtmlPage(20000);
  struct Case {
    const char* name;
    const char* coding;
    std::string body;
    bool infected;  // else: a page, not scanned
  } cases[] = {
      {"gzip ZIP", "gzip", GzipBytes(zip), true},
      {"deflate ZIP", "deflate", DeflateBytes(zip), true},
      {"br ZIP", "br", BrotliBytes(zip), true},
      {"gzip MZ", "gzip", GzipBytes(mz), true},
      {"raw deflate MZ", "deflate", RawDeflateBytes(mz), true},
      {"br MZ", "br", BrotliBytes(mz), true},
      {"zstd ZIP", "zstd", ZstdBytes(zip), true},
      {"stacked ZIP", "gzip, zstd, br", ContentCoded("gzip, zstd, br", zip), true},
      {"gzip page", "gzip", GzipBytes(html), false},
      {"deflate page", "deflate", DeflateBytes(html), false},
      {"br page", "br", BrotliBytes(html), false},
      {"zstd page", "zstd", ZstdBytes(html), false},
      {"stacked page", "br, gzip", ContentCoded("br, gzip", html), false},
  };
  int request = 0;
  for (const Case& c : cases) {
    for (bool withLength : {true, false}) {
      const std::string what = std::string(c.name) + (withLength ? "" : ", no Content-Length");
      const std::string url = "http://origin.test/coded" + std::to_string(++request);
      const std::string response = HttpResponse(
          "200 OK", std::string("Content-Encoding: ") + c.coding + "\r\n", c.body, withLength);
      Outcome outcome = Request(Split(response, GetParam()), url);
      ExpectRefusedOrPassedUnscanned(outcome, c.infected, url, response, what);
    }
  }
}

// Body bytes that contain a head terminator, or text that looks like a header field,
// still reach the scan file as they are.
TEST_P(ChunkingTest, BodyThatLooksLikeAHeadIsScannedWhole) {
  const std::string eicar = EicarBytes();
  struct Case {
    const char* name;
    std::string body;
    bool withLength;
  } cases[] = {
      {"CRLFCRLF after the virus",
       MzFile(std::string(2000, 'a') + eicar + "\r\n\r\n" + std::string(2000, 'b')), true},
      {"Content-Length text in the body, none in the head",
       MzFile("Content-Length: 5\r\n\r\n" + eicar + std::string(2000, 'c')), false},
  };
  int request = 0;
  for (const Case& c : cases) {
    const std::string url = "http://origin.test/look" + std::to_string(++request);
    Outcome outcome =
        Request(Split(HttpResponse("200 OK", "", c.body, c.withLength), GetParam()), url);
    EXPECT_EQ(outcome.scans, 1) << c.name;
    ExpectAccessDenied(outcome, url, c.name);
    ExpectNothingLeft(c.name);
  }
}

INSTANTIATE_TEST_SUITE_P(Chunkings, ChunkingTest,
                         ::testing::Values(Chunking::Whole, Chunking::HeadThenBody,
                                           Chunking::HeadPlusTenThenRest, Chunking::Pieces16K,
                                           Chunking::Pieces1000),
                         [](const auto& info) { return std::string(Name(info.param)); });

// The size limit counts the body, not the status line and header.
TEST_F(PipelineTest, SizeLimitCountsTheBody) {
  const std::string head = "X-Padding: " + std::string(3000, 'h') + "\r\n";
  for (size_t size : {size_t{maxSize_ - 1}, size_t{maxSize_}, size_t{maxSize_ + 1}}) {
    std::string body = MzFile(EicarBytes());
    body += std::string(size - body.size(), 'p');
    const std::string response = HttpResponse("200 OK", head, body);
    const std::string url = "http://origin.test/size" + std::to_string(size);
    Outcome outcome = Request(Split(response, Chunking::Pieces16K), url);
    // Past the limit everything held is released unscanned.
    ExpectRefusedOrPassedUnscanned(outcome, size <= maxSize_, url, response,
                                   std::to_string(size) + " body bytes");
  }
  // Without a length the limit is found as the body grows; the scan file goes then.
  std::string body = MzFile(EicarBytes());
  body += std::string(maxSize_ + 1 - body.size(), 'p');
  const std::string response = HttpResponse("200 OK", head, body, false);
  Outcome outcome = Request(Split(response, Chunking::Pieces16K), "http://origin.test/grows");
  EXPECT_EQ(outcome.scans, 0);
  EXPECT_EQ(outcome.delivered, response);
  EXPECT_TRUE(
      output_.Contains("OnSendRawData: disable all SF_NOTIFY_SEND_RAW_DATA "
                       "notification, because download is greater as configured"));
  ExpectNothingLeft("growing past the limit");
}

// The record's progress after each chunk: the head decides first, then the first 50 body
// bytes; a scanned body streams into the scan file until it is complete.
TEST_F(PipelineTest, ProgressFollowsTheHeldBytes) {
  using P = ResponseProgress;
  const std::string clean = MzFile(std::string(200, 'c'));
  const std::string scanned = HttpResponse("200 OK", "", clean);
  const size_t body = scanned.find("\r\n\r\n") + 4;
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::vector<P> after;  // the progress after each chunk
  } cases[] = {
      {"scanned and clean",
       {scanned.substr(0, 20), scanned.substr(20, body - 20 + 10), scanned.substr(body + 10, 40),
        scanned.substr(body + 50, 20), scanned.substr(body + 70)},
       {P::Head, P::Magic, P::Streaming, P::Streaming, P::Released}},
      {"head and body at once",
       {scanned.substr(0, body + 50), scanned.substr(body + 50)},
       {P::Streaming, P::Released}},
      {"status not scanned", {"HTTP/1.1 304 Not Modified\r\n", "\r\n"}, {P::Head, P::Released}},
      {"type not scanned",
       {HttpResponse("200 OK", "", JpegBytes(20)), std::string(40, 'j')},
       {P::Magic, P::Released}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host_.BeginRequest("GET", "http://origin.test/progress");
    host_.PreprocHeaders();
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      ASSERT_EQ(host_.SendRawData(c.chunks[i]), SF_STATUS_REQ_NEXT_NOTIFICATION) << i;
      const auto* record = static_cast<const RawData*>(host_.Context()->pFilterContext);
      ASSERT_NE(record, nullptr) << i;
      EXPECT_EQ(record->eProgress, c.after[i]) << i;
    }
    host_.EndOfRequest();
    ExpectNothingLeft(c.what);
  }
}

// A client's range of a watched download: the whole content is asked for and scanned;
// the client gets the part it asked for, cut from the whole (206), or the whole (200)
// where no single part can be cut. An infected whole is refused whatever the part.
TEST_F(PipelineTest, RangeIsCutFromTheWholeScannedContent) {
  const std::string zip = CleanZipOfSize(40000, 3);
  const long size = static_cast<long>(zip.size());
  const std::string fields =
      "Content-Type: application/zip\r\nETag: \"v1\"\r\n"
      "Last-Modified: Tue, 01 Oct 2024 10:00:00 GMT\r\n";
  const std::string whole = HttpResponse("200 OK", fields, zip);
  struct Case {
    const char* range;
    const char* ifRange;  // null: none
    long first;           // -1: the whole content (200)
    long last;
  } cases[] = {
      {"bytes=0-79", nullptr, 0, 79},  // the part moves back for the longer head
      {"bytes=80-", nullptr, 80, size - 1},
      {"bytes=1000-1999", nullptr, 1000, 1999},
      {"bytes=-100", nullptr, size - 100, size - 1},
      {"bytes=39000-99999", nullptr, 39000, size - 1},
      {" BYTES=5-9 ", nullptr, 5, 9},
      {"bytes=0-", nullptr, 0, size - 1},
      {"bytes=0-9,20-29", nullptr, -1, 0},
      {"bytes=99999-", nullptr, -1, 0},
      {"bytes=9-5", nullptr, -1, 0},
      {"items=0-9", nullptr, -1, 0},
      {"bytes=100-", "\"v1\"", 100, size - 1},
      {"bytes=100-", "\"v2\"", -1, 0},
      {"bytes=100-", "W/\"v1\"", -1, 0},
      {"bytes=100-", "Tue, 01 Oct 2024 10:00:00 GMT", 100, size - 1},
      {"bytes=100-", "Wed, 02 Oct 2024 10:00:00 GMT", -1, 0},
  };
  for (const Case& c : cases) {
    const std::string what =
        std::string(c.range) + (c.ifRange ? std::string(", ") + c.ifRange : "");
    for (Chunking chunking : {Chunking::Whole, Chunking::Pieces1000}) {
      host_.SetRequestField("Range", c.range);
      if (c.ifRange != nullptr) host_.SetRequestField("If-Range", c.ifRange);
      Outcome outcome = Request(Split(whole, chunking), "http://origin.test/range.zip");
      EXPECT_EQ(outcome.scans, 1) << what;
      if (c.first < 0) {
        EXPECT_TRUE(outcome.delivered == whole) << what;
      } else {
        const long length = c.last - c.first + 1;
        const std::string part = "HTTP/1.1 206 Partial Content\r\n" + fields +
                                 "Content-Range: bytes " + std::to_string(c.first) + "-" +
                                 std::to_string(c.last) + "/" + std::to_string(size) +
                                 "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" +
                                 zip.substr(c.first, length);
        EXPECT_TRUE(outcome.delivered == part) << what << "\n" << outcome.delivered.substr(0, 300);
      }
      EXPECT_EQ(host_.RequestField("Range"), "(none)") << what;
      EXPECT_EQ(host_.RequestField("If-Range"), "(none)") << what;
      ExpectNothingLeft(what);
    }
  }
  const std::string url = "http://origin.test/range-infected.zip";
  host_.SetRequestField("Range", "bytes=0-79");
  Outcome outcome = Request(
      Split(HttpResponse("200 OK", "", DeflatedZip("eicar.com", EicarBytes())), Chunking::Whole),
      url);
  ExpectAccessDenied(outcome, url, "infected");
  ExpectNothingLeft("infected");
}

// A download behind a few bytes of HTML: its first bytes look like a page, so it is
// scanned only when a browser saves it as a file.
TEST_P(ChunkingTest, DownloadSavedAsAFileIsScannedWhateverItsFirstBytes) {
  const std::string body = HtmlPage(60) + DeflatedZip("eicar.com", EicarBytes());
  int request = 0;
  for (const char* field : {"Content-Disposition: attachment; filename=\"a.zip\"\r\n",
                            "Content-Disposition: inline; filename*=UTF-8''a.zip\r\n", ""}) {
    const std::string url = "http://origin.test/saved" + std::to_string(++request);
    const std::string response =
        HttpResponse("200 OK", std::string("Content-Type: text/html\r\n") + field, body);
    Outcome outcome = Request(Split(response, GetParam()), url);
    ExpectRefusedOrPassedUnscanned(outcome, *field != '\0', url, response, field);
  }
}

TEST_F(PipelineTest, ShortBodyIsHeldAndWrittenAtTheEnd) {
  const std::string response = HttpResponse("200 OK", "", "MZ short");
  Outcome outcome = Request(Split(response, Chunking::Whole));
  EXPECT_EQ(outcome.scans, 0);
  EXPECT_EQ(outcome.written, response);
  EXPECT_EQ(outcome.delivered, response);
  EXPECT_EQ(outcome.endStatus, SF_STATUS_REQ_FINISHED);
  ExpectNothingLeft("short body");
}

TEST_F(PipelineTest, PageOfTheTemplateIsEscapedAndSentWhole) {
  // A URL carrying markup is shown as text; a page over 8192 bytes still goes out.
  const std::string url = "http://origin.test/<script>x</script>?a=1&b=\"2\"";
  Outcome outcome =
      Request(Split(HttpResponse("200 OK", "", MzFile(EicarBytes() + std::string(20000, 'z'))),
                    Chunking::Pieces1000),
              url);
  ExpectAccessDenied(outcome,
                     "http://origin.test/&lt;script&gt;x&lt;/script&gt;?a=1&amp;b=&quot;2&quot;",
                     "markup in the URL");
  EXPECT_EQ(outcome.delivered.find("<script>"), std::string::npos);
  ExpectNothingLeft("markup in the URL");
}

TEST_F(PipelineTest, FailedWriteAtTheEndIsAnError) {
  host_.FailWriteClient(true);
  Outcome outcome = Request(Split(HttpResponse("200 OK", "", "MZ short"), Chunking::Whole));
  EXPECT_EQ(outcome.endStatus, SF_STATUS_REQ_ERROR);
  EXPECT_EQ(outcome.delivered, "");
  EXPECT_TRUE(output_.Contains("OnEndOfRequest: Warning WriteClient to 127.0.0.1 returns false."));
  ExpectNothingLeft("failed write");
}

// Unwatched, the response would pass unscanned: it is refused on its first chunk.
TEST_F(PipelineTest, UnreadableUrlIsRefused) {
  host_.BeginRequest("GET", "http://origin.test/x");
  host_.FailServerVariable("HTTP_PROXY_URI", ERROR_INVALID_INDEX);
  Outcome outcome;
  for (const std::string& chunk :
       Split(HttpResponse("200 OK", "", CleanZipOfSize(5000)), Chunking::HeadThenBody)) {
    outcome.rawDataStatus = host_.SendRawData(chunk);
    if (outcome.rawDataStatus != SF_STATUS_REQ_NEXT_NOTIFICATION) break;
  }
  host_.EndOfRequest();
  outcome.delivered = host_.Delivered();
  outcome.written = host_.Written();
  EXPECT_EQ(outcome.rawDataStatus, SF_STATUS_REQ_FINISHED);
  ExpectAccessDenied(outcome, "unknown", "unreadable URL", "Torvane.NotScanned.UrlUnreadable");
  EXPECT_TRUE(host_.IsDisabled(SF_NOTIFY_SEND_RAW_DATA));
  EXPECT_TRUE(host_.IsDisabled(SF_NOTIFY_END_OF_REQUEST));
  ExpectNothingLeft("unreadable URL");
}

// A URL of any length is watched and scanned, and refused by its whole text.
TEST_F(PipelineTest, LongUrlsAreScannedAndRefused) {
  for (size_t length : {size_t{8192}, size_t{40000}}) {
    const std::string url = "http://origin.test/long?" + std::string(length - 24, 'q');
    Outcome outcome =
        Request(Split(HttpResponse("200 OK", "", MzFile(EicarBytes())), Chunking::Whole), url);
    EXPECT_EQ(outcome.scans, 1) << length;
    ExpectAccessDenied(outcome, url, std::to_string(length));
    ExpectNothingLeft(std::to_string(length));
  }
}

// A body shorter than its Content-Length is scanned as it is held when the request ends,
// whether the origin closed, reset or stalled: infected, it is refused; clean, it is
// delivered as held.
TEST_P(ChunkingTest, ShortBodyIsScannedAtTheEnd) {
  struct Case {
    const char* name;
    std::string body;
    bool infected;
  } cases[] = {
      {"infected", MzFile(EicarBytes() + std::string(5000, 's')), true},
      {"clean", CleanZipOfSize(5000), false},
  };
  int request = 0;
  for (const Case& c : cases) {
    const std::string url = "http://origin.test/short" + std::to_string(++request);
    const std::string response = HttpResponse("200 OK", "Content-Length: 90000\r\n", c.body, false);
    Outcome outcome = Request(Split(response, GetParam()), url);
    EXPECT_EQ(outcome.scans, 1) << c.name;
    EXPECT_EQ(outcome.endStatus, SF_STATUS_REQ_FINISHED) << c.name;
    if (c.infected) {
      ExpectAccessDenied(outcome, url, c.name);
    } else {
      EXPECT_EQ(outcome.delivered, response) << c.name;
      EXPECT_EQ(outcome.written, response) << c.name;
    }
    ExpectNothingLeft(c.name);
  }
}

}  // namespace

namespace {

// Responses that were to be scanned and could not be. Every failure is logged with its
// reason and the URL; with OnScanFailure deliver the response goes out as held and is
// counted in the statistics, with refuse the access-denied page names the failure.
// Neither puts the URL into the virus cache.
TEST_P(ScanFailureTest, ScanFileThatCannotBeMade) {
  Restart("ClamAVScanDirectory", Dir().File("missing-folder/"));
  ExpectEachRequestEndsUnscanned("ScanFileName", "missing scan folder");
  EXPECT_TRUE(output_.Contains("because szTempFilename returns a invalid filename"));
  EXPECT_TRUE(output_.Contains("error no scan file can be made in " +
                               Dir().File("missing-folder/") + ": No such file or directory"));
  ExpectCountedAndNeverCached();

  // A folder whose path leaves no room for the file name (the setting itself holds at
  // most 255 characters).
  std::string deep = Dir().File("");
  while (deep.size() < 200) deep += std::string(40, 'd') + "/";
  deep += std::string(249 - deep.size(), 'e') + "/";
  ASSERT_EQ(system(("mkdir -p " + deep).c_str()), 0);
  Restart("ClamAVScanDirectory", deep);
  ExpectEachRequestEndsUnscanned("ScanFileName", "scan folder path too long");
  EXPECT_TRUE(
      output_.Contains("error no scan file can be made in " + deep + ": the path is too long"));
  ExpectCountedAndNeverCached();
}

TEST_P(ScanFailureTest, ScannerThatGivesNoVerdict) {
  Restart("ClamAVDirectory", Dir().File("nowhere/"));
  ExpectEachRequestEndsUnscanned("ScannerNotStarted", "missing scanner");
  ExpectCountedAndNeverCached();
  const std::string folder = Dir().File("failing/");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  WriteWholeFile(folder + "clamdscan", "#!/bin/sh\necho \"ERROR: cannot connect\" >&2\nexit 2\n");
  chmod((folder + "clamdscan").c_str(), 0755);
  Restart("ClamAVDirectory", folder);
  ExpectEachRequestEndsUnscanned("ScannerError", "scanner error");
  EXPECT_TRUE(output_.Contains("DoVirusScan: ERROR: cannot connect"));
  EXPECT_FALSE(output_.Contains("DoVirusScan: No virus detected."));
  ExpectCountedAndNeverCached();
}

// A scan folder on a small file system: the body does not fit, the write fails.
TEST_P(ScanFailureTest, ScanFolderThatFillsUp) {
  const std::string folder = Dir().File("small/");
  SmallFileSystem small(folder, "64k");
  if (!small.Mounted()) GTEST_SKIP() << "no tmpfs can be mounted here: " << small.Error();
  Stop();
  SetString("ClamAVScanDirectory", folder);
  SetDword("MaxSizeForScanning", 400000);
  ASSERT_TRUE(Start());
  const std::string body = MzFile(std::string(200000, 'z') + EicarBytes());
  for (bool withLength : {true, false}) {
    const std::string url =
        withLength ? "http://origin.test/full/length" : "http://origin.test/full";
    const std::string response = HttpResponse("200 OK", "", body, withLength);
    Outcome outcome = Request(Split(response, Chunking::Pieces16K), url);
    ExpectUnscannedEnd(outcome, url, response, "ScanFileWrite", url);
    EXPECT_EQ(outcome.scans, 0) << url;  // never scanned as a part of itself
    EXPECT_TRUE(output_.Contains("error writing the scan file " + folder)) << url;
    EXPECT_TRUE(output_.Contains("No space left on device")) << url;
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      left.push_back(entry.path());
    EXPECT_EQ(left, std::vector<std::string>{}) << url;
  }
  ExpectCountedAndNeverCached();
}

// Every content coding, alone and stacked, over an infected and a clean content. The
// scan sees what the codings hold; where it cannot see all of it (a coding it does not
// decode, more than four, a stream that does not decode to its end, a body decoding past
// the engine's limit), what it sees is still refused when infected, and a clean verdict
// on it is a failed scan.
TEST_P(ScanFailureTest, ContentCodingsAloneAndStacked) {
  const std::string infected = InfectedCodingContent();
  const std::string clean = CleanCodingContent();
  int request = 0;
  for (const CodingCase& c : CodingCases()) {
    for (bool bad : {true, false}) {
      const std::string what = std::string(c.name) + (bad ? ", infected" : ", clean");
      const std::string url = "http://origin.test/codings/" + std::to_string(++request);
      const std::string body = c.body(bad ? infected : clean);
      ASSERT_LT(body.size(), maxSize_) << what;
      const std::string response = HttpResponse(
          "200 OK", std::string("Content-Encoding: ") + c.field + "\r\n", body, request % 3 != 0);
      Outcome outcome = Request(Split(response, Chunking::Pieces1000), url);
      if (bad && c.found) {
        ExpectAccessDenied(outcome, url, what);
        ExpectNothingLeft(what);
      } else if (*c.reason != '\0') {
        ExpectUnscannedEnd(outcome, url, response, c.reason, what);
      } else {
        EXPECT_EQ(outcome.delivered, response) << what;
        EXPECT_GE(outcome.scans, 1) << what;
        ExpectNothingLeft(what);
      }
    }
  }
  ExpectCountedAndNeverCached();
}

// The whole content was asked for, yet a part came: it is scanned as it is and refused
// when infected; clean, it is a failed scan, since the rest is not seen. With
// RangeRequests pass the request keeps its Range and a part is judged on its own.
TEST_P(ScanFailureTest, PartThatComesForAWholeRequest) {
  const std::string infected = MzFile(EicarBytes() + std::string(3000, 'p'));
  const std::string clean = MzFile(std::string(3000, 'c'));
  auto part = [](const std::string& body) {
    return HttpResponse("206 Partial Content",
                        "Content-Range: bytes 0-" + std::to_string(body.size() - 1) + "/99999\r\n",
                        body);
  };
  std::string url = "http://origin.test/part/infected";
  Outcome outcome = Request(Split(part(infected), Chunking::Pieces1000), url);
  ExpectAccessDenied(outcome, url, "infected part");
  ExpectNothingLeft("infected part");
  url = "http://origin.test/part/clean";
  outcome = Request(Split(part(clean), Chunking::Pieces1000), url);
  ExpectUnscannedEnd(outcome, url, part(clean), "PartialContent", "clean part");
  ExpectCountedAndNeverCached();

  Restart("RangeRequests", "pass");
  host_.SetRequestField("Range", "bytes=0-");
  outcome = Request(Split(part(clean), Chunking::Pieces1000), "http://origin.test/part/passed");
  EXPECT_EQ(outcome.delivered, part(clean));
  EXPECT_EQ(outcome.scans, 1);
  EXPECT_EQ(host_.RequestField("Range"), "bytes=0-");
  EXPECT_FALSE(
      output_.Contains("scan failed (PartialContent), the response is delivered "
                       "unscanned: http://origin.test/part/passed"));
  ExpectNothingLeft("passed part");
}

INSTANTIATE_TEST_SUITE_P(OnScanFailure, ScanFailureTest, ::testing::Values("deliver", "refuse"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace

namespace {

TEST_F(PipelineTest, ChunkAfterTheReleaseFlowsOnUntouched) {
  host_.BeginRequest("GET", "http://origin.test/page");
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n" + HtmlPage(200);
  ASSERT_EQ(host_.SendRawData(head), SF_STATUS_REQ_NEXT_NOTIFICATION);
  ASSERT_TRUE(host_.IsDisabled(SF_NOTIFY_SEND_RAW_DATA));
  // A server that delivers one more chunk all the same.
  char more[] = "more";
  HTTP_FILTER_RAW_DATA raw{more, 4, 4, 0};
  EXPECT_EQ(HttpFilterProc(host_.Context(), SF_NOTIFY_SEND_RAW_DATA, &raw),
            SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_EQ(raw.pvInData, more);
  EXPECT_EQ(raw.cbInData, 4u);
  host_.EndOfRequest();
  EXPECT_EQ(host_.Delivered(), head);
  ExpectNothingLeft("chunk after the release");
}

// The buffer a response is released from is handed to the server whole (cbInBuffer):
// beyond the response's own bytes it holds nothing of the responses that used the
// same reservation before, however much they held.
TEST_F(PipelineTest, ReleasedBufferHoldsNothingOfAFormerResponse) {
  const std::string former =
      HttpResponse("200 OK", "", CleanZipOfSize(90000, 7), true);  // scanned, released whole
  host_.BeginRequest("GET", "http://origin.test/former.zip");
  host_.PreprocHeaders();
  ASSERT_EQ(host_.SendRawData(former.substr(0, 1000)), SF_STATUS_REQ_NEXT_NOTIFICATION);
  const auto* held = static_cast<const RawData*>(host_.Context()->pFilterContext);
  ASSERT_NE(held, nullptr);
  const uint8_t* formerBuffer = held->pBuffer;
  ASSERT_EQ(host_.SendRawData(former.substr(1000)), SF_STATUS_REQ_NEXT_NOTIFICATION);
  host_.EndOfRequest();
  ASSERT_EQ(host_.Delivered(), former);

  for (const std::string& page :
       {HttpResponse("200 OK", "Content-Type: text/html\r\n", HtmlPage(10000)),
        HttpResponse("200 OK", "Content-Type: text/html\r\n", HtmlPage(60))}) {
    host_.BeginRequest("GET", "http://origin.test/page.html");
    host_.PreprocHeaders();
    std::string chunk = page;
    HTTP_FILTER_RAW_DATA raw{chunk.data(), static_cast<DWORD>(chunk.size()),
                             static_cast<DWORD>(chunk.size()), 0};
    ASSERT_EQ(HttpFilterProc(host_.Context(), SF_NOTIFY_SEND_RAW_DATA, &raw),
              SF_STATUS_REQ_NEXT_NOTIFICATION);
    ASSERT_EQ(raw.pvInData, formerBuffer) << "not released from the kept reservation";
    ASSERT_EQ(std::string(static_cast<const char*>(raw.pvInData), raw.cbInData), page);
    const auto* bytes = static_cast<const uint8_t*>(raw.pvInData);
    size_t stale = 0;
    for (size_t i = raw.cbInData; i < raw.cbInBuffer; ++i) stale += bytes[i] != 0;
    EXPECT_EQ(stale, 0u) << page.size() << "-byte page";
    host_.EndOfRequest();
  }
  ExpectNothingLeft("released buffers");
}

TEST_F(PipelineTest, SessionDebugFollowsClientsWhoseAddressHoldsTheText) {
  Stop();
  SetString("Debug", "off");
  SetString("SessionDebugForIP", "127.0.0.1");
  ASSERT_TRUE(Start());
  const std::string response = HttpResponse("200 OK", "", HtmlPage(100));
  for (const char* address : {"127.0.0.1", "127.0.0.10", "10.0.0.2"}) {
    host_.SetServerVariable("REMOTE_ADDR", address);
    const int before = output_.Count("OnSendRawData: Session Debug: enabled");
    Request(Split(response, Chunking::Whole));
    const bool followed = std::string(address) != "10.0.0.2";
    EXPECT_EQ(output_.Count("OnSendRawData: Session Debug: enabled") - before, followed ? 1 : 0)
        << address;
  }
  EXPECT_FALSE(output_.Contains("OnSendRawData: Session Debug: off"));
  ExpectNothingLeft("session debug");
}

}  // namespace

namespace {

// Requests on many connections at once: scans run side by side, and every buffer is
// released whatever the verdict.
TEST_F(PipelineTest, ConcurrentRequestsEachGetTheirOwnVerdict) {
  const std::string clean = HttpResponse("200 OK", "", CleanZipOfSize(30000));
  const std::string infected = HttpResponse("200 OK", "", DeflatedZip("e.com", EicarBytes()));
  constexpr int kConnections = 8, kRequests = 4;
  std::vector<std::string> failures(kConnections);
  std::vector<std::thread> connections;
  for (int c = 0; c < kConnections; ++c) {
    connections.emplace_back([&, c] {
      FakeHost host;
      for (int r = 0; r < kRequests; ++r) {
        const bool bad = (c + r) % 2 == 1;
        const std::string url =
            "http://origin.test/c" + std::to_string(c) + "r" + std::to_string(r);
        host.BeginRequest("GET", url);
        host.PreprocHeaders();
        host.SendResponse(bad ? infected : clean, 4096);
        host.EndOfRequest();
        const std::string& got = host.Delivered();
        const bool ok = bad ? got.rfind("HTTP/1.0 403 Forbidden\r\n", 0) == 0 &&
                                  got.find(url) != std::string::npos
                            : got == clean;
        if (!ok || host.Context()->pFilterContext != nullptr) failures[c] += url + " ";
      }
    });
  }
  for (auto& connection : connections) connection.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  EXPECT_EQ(output_.Count("DoVirusScan: use filename: "), kConnections * kRequests);
  ExpectNothingLeft("concurrent requests");
}

}  // namespace

namespace {

// The same path with the in-process engine: its verdicts end the requests alike.
class LibraryModeTest : public PipelineTest {
 protected:
  void Configure() override {
    SetString("UseClamAVLibrary", "on");
    SetString("ClamAVDBDirectory", clamd_.DatabaseDirectory());
  }
};

TEST_F(LibraryModeTest, EngineVerdictsEndTheRequests) {
  for (int waited = 0; pEngine.load() == nullptr && waited < 300; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(pEngine.load(), nullptr) << "the working thread built no engine";
  const std::string clean = HttpResponse("200 OK", "", CleanZipOfSize(40000));
  Outcome outcome = Request(Split(clean, Chunking::HeadPlusTenThenRest));
  EXPECT_EQ(outcome.delivered, clean);
  const std::string url = "http://origin.test/engine";
  outcome = Request(Split(HttpResponse("200 OK", "", DeflatedZip("eicar.com", EicarBytes())),
                          Chunking::Pieces1000),
                    url);
  ExpectAccessDenied(outcome, url, "library mode");
  EXPECT_EQ(output_.Count("DoVirusScan: use filename: "), 2);
  ExpectNothingLeft("library mode");
}

}  // namespace
