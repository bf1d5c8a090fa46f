// The analysis phases, the status and Content-Length readers, and the magic-bytes
// table.
#include "filter/scan/response_analysis.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "filter/core/settings.h"
#include "filter/scan/magic_table.h"
#include "filter/scan/response_head.h"
#include "platform/last_error.h"
#include "tests/support/test_content.h"

namespace {

// A record holding the given bytes, as the response-data stage leaves it.
struct Held {
  // record.pBuffer points into the bytes member, so a Held has to stay where it was built, and
  // bytes must keep its size while the record is in use. dwBytesStored can be lowered to act as if
  // fewer bytes had arrived.
  explicit Held(std::string text) : bytes(std::move(text)) {
    // The address is taken from the member, since text has already been moved from when the body
    // runs.
    record.pBuffer = reinterpret_cast<uint8_t*>(bytes.data());
    record.dwBytesStored = static_cast<uint32_t>(bytes.size());
  }
  std::string bytes;
  RawData record;
};

// Publishes a copy of the current settings with two values replaced, so the other settings carry
// over. Leaving out the second argument puts the range mode back to Whole. What is published stays
// in force after the test that did it.
void UseLimit(uint32_t maxSize, RangeRequestMode ranges = RangeRequestMode::Whole) {
  auto settings = std::make_shared<Settings>(*CurrentSettings());
  settings->MaxSizeForScanning = maxSize;
  settings->RangeRequests = ranges;
  PublishSettings(settings);
}

TEST(GetHTTPStatusTest, ReadsTheCodeOfAnHttp10Or11StatusLine) {
  struct Case {
    std::string head;
    uint32_t result;
    uint32_t status;  // 999: left alone
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", 0, 200},
      {"HTTP/1.0 \t 304 Not Modified\r\n\r\n", 0, 304},
      {"HTTP/1.1 OK\r\n\r\n", 0, 0},  // no digits
      {"HTTP/2 200 OK\r\n\r\n", ERROR_REQUEST_ABORTED, 999},
      {"http/1.1 200 OK\r\n\r\n", ERROR_REQUEST_ABORTED, 999},  // case-sensitive
      {"HTTP/1.1", ERROR_REQUEST_ABORTED, 999},                 // 8 bytes or fewer
  };
  // 999 is set before each call to tell "wrote 0" from "wrote nothing". "HTTP/1.1 OK" succeeds and
  // writes 0 because no digits follow the version, while "HTTP/2 200 OK" fails and leaves the 999.
  for (const Case& c : cases) {
    uint32_t status = 999;
    EXPECT_EQ(GetHTTPStatus(c.head.data(), c.head.data() + c.head.size(), &status), c.result)
        << c.head;
    EXPECT_EQ(status, c.status) << c.head;
  }
  // A null output pointer is refused even though this head can be read, with the same error as an
  // unsupported version.
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  EXPECT_EQ(GetHTTPStatus(head.data(), head.data() + head.size(), nullptr), ERROR_REQUEST_ABORTED);
}

TEST(GetContentLengthTest, ReadsTheFieldOfTheHead) {
  struct Case {
    std::string response;
    uint32_t length;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nServer: x\r\n\r\nbody", 1234},
      {"HTTP/1.1 200 OK\r\ncontent-length:  77\r\n\r\n", 77},  // last line, two blanks
      {"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n", 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\n", 0},  // over 32 bits
      {"HTTP/1.1 200 OK\r\nContent-Length: 4294967295\r\n\r\n", 4294967295u},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n", 0},  // head not complete
      {"Content-Length: 12\r\n\r\n", 0},                 // at position 0
      {"HTTP/1.1 200 OK\r\nServer: x\r\n\r\n", 0},
      // A field text inside the body says nothing about the response.
      {"HTTP/1.1 200 OK\r\nServer: x\r\n\r\nMZ Content-Length: 5\r\n\r\n", 0},
      // Nor does the text in another field's name or value, or in the status line.
      {"HTTP/1.1 200 OK\r\nX-Original-Content-Length: 7\r\nContent-Length: 90\r\n\r\n", 90},
      {"HTTP/1.1 200 Content-Length: 7\r\nContent-Length: 90\r\n\r\n", 90},
      {"HTTP/1.1 200 OK\r\nX-Note: Content-Length: 7\r\n\r\n", 0},
      // Framing in doubt is no length.
      {"HTTP/1.1 200 OK\r\nContent-Length: 90\r\nContent-Length: 90\r\n\r\n", 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 90, 90\r\n\r\n", 0},
      {"HTTP/1.1 200 OK\r\nContent-Length : 90\r\n\r\n", 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: +90\r\n\r\n", 0},
  };
  // A result of 0 covers a missing field, one that cannot be relied on and an unfinished head
  // alike, so callers cannot tell these apart by the return value.
  for (const Case& c : cases) {
    Held held(c.response);
    // The reader depends on dwHeaderLength, which is set here by hand as phase one would set it.
    // In the first case the blank line is found at 48, so the head is 52 bytes long and "body"
    // starts at 52. Without a blank line the length is left unset and no field is read.
    size_t end = c.response.find("\r\n\r\n");
    if (end != std::string::npos) held.record.dwHeaderLength = static_cast<uint32_t>(end + 4);
    EXPECT_EQ(GetContentLength(&held.record), c.length) << c.response;
  }
}

TEST(ResponseHeadTest, FieldsAreNamesAtTheStartOfHeaderLines) {
  const std::string head =
      "HTTP/1.1 200 Content-Type: x\r\n"
      "content-type:text/html\r\n"
      "X-Note: Content-Encoding: gzip\r\n"
      "X-Folded: first\r\n"
      "  second\r\n"
      "no colon here\r\n"
      ": no name\r\n"
      "Server \t: spaced\n"
      "Empty:\r\n"
      "\r\n";
  // The first line is skipped as the status line, even with a colon in it. Lines without a colon
  // or without a name are dropped, a folded line joins the value before it with its line break
  // kept, and a bare "\n" ends a line too. That leaves five fields, in the order they came.
  const std::vector<HeadField> fields = ParseHeadFields(head);
  struct Expected {
    const char* name;
    const char* value;
    bool spaced;
  } expected[] = {
      {"content-type", "text/html", false},
      {"X-Note", "Content-Encoding: gzip", false},
      {"X-Folded", "first\r\n  second", false},
      {"Server", "spaced", true},
      {"Empty", "", false},
  };
  // This has to be an assertion that stops the test, because the loop below indexes expected by
  // the number of parsed fields and a surplus field would read past the array.
  ASSERT_EQ(fields.size(), std::size(expected));
  for (size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(fields[i].szName, expected[i].name) << i;
    EXPECT_EQ(fields[i].szValue, expected[i].value) << i;
    EXPECT_EQ(fields[i].bSpaceBeforeColon, expected[i].spaced) << i;
  }
  // Parsing keeps a name's case as sent, and the lookup ignores it. The text in the value of
  // X-Note does not count as a field.
  EXPECT_TRUE(HasField(fields, "CONTENT-TYPE"));
  EXPECT_FALSE(HasField(fields, "Content-Encoding"));
  EXPECT_TRUE(ParseHeadFields("HTTP/1.1 200 OK\r\n\r\nBody: not a field\r\n").empty());
}

TEST(ResponseHeadTest, ContentCodingsAndRangesAreReadAsLists) {
  // The brackets make an empty coding name visible: "[]" is one coding that matches no known name,
  // while "" means that the body has no coding.
  auto codings = [](const std::string& lines) {
    std::string all;
    for (const std::string& coding :
         ReadContentCodings(ParseHeadFields("HTTP/1.1 200 OK\r\n" + lines + "\r\n"))) {
      all += "[" + coding + "]";
    }
    return all;
  };
  EXPECT_EQ(codings(""), "");
  EXPECT_EQ(codings("Content-Encoding: GZip\r\n"), "[gzip]");
  // List members that are empty or identity change nothing about the body and are left out, so one
  // coding remains of three members.
  EXPECT_EQ(codings("Content-Encoding: identity, , br\r\n"), "[br]");
  // Repeated fields are read as one list in the order of their lines. The order matters because
  // codings have to be undone from the last one back.
  EXPECT_EQ(codings("Content-Encoding: gzip\r\ncontent-encoding: deflate\r\n"), "[gzip][deflate]");
  EXPECT_EQ(codings("Content-Encoding : gzip\r\n"), "[]");  // a coding no one can rely on

  // The answer is yes just for a single Content-Range whose first position is the lone digit 0.
  // "00" is refused, and so are two fields even when the first one starts at 0. A multipart answer
  // carries no such field in its head, so it is refused as well.
  auto startsAtZero = [](const std::string& lines) {
    return RangeStartsAtZero(ParseHeadFields("HTTP/1.1 206 Partial\r\n" + lines + "\r\n"));
  };
  EXPECT_TRUE(startsAtZero("Content-Range: bytes 0-99/100\r\n"));
  EXPECT_TRUE(startsAtZero("content-range: BYTES  0-99/*\r\n"));
  EXPECT_FALSE(startsAtZero("Content-Range: bytes 40-99/100\r\n"));
  EXPECT_FALSE(startsAtZero("Content-Range: bytes 00-99/100\r\n"));
  EXPECT_FALSE(startsAtZero(""));
  EXPECT_FALSE(startsAtZero("Content-Range: bytes 0-9/100\r\nContent-Range: bytes 10-99/100\r\n"));
  EXPECT_FALSE(startsAtZero("Content-Type: multipart/byteranges; boundary=x\r\n"));
}

TEST(MagicTableTest, HoldsThirtyTwoEntriesAndItsTerminator) {
  // Index 32 is the entry after the last real one, and its null pMagic marks the end. LookupMagic
  // gives back the same null pMagic and iType 1 when nothing matches.
  EXPECT_EQ(MagicTable[32].pMagic, nullptr);
  EXPECT_EQ(MagicTable[32].dwOffset, 0xFFFFFFFFu);
  EXPECT_EQ(MagicTable[32].iType, 1);
  EXPECT_EQ(MagicTable[32].iScan, 0);
  int scanned = 0;
  for (int i = 0; i < 32; ++i) {
    ASSERT_NE(MagicTable[i].pMagic, nullptr) << i;
    // Each pattern is followed directly by a zero byte, which ties iMagicLength to the bytes
    // stored. A length that is too short would land on a pattern byte instead. The assertion
    // before it keeps a null pattern from being read.
    EXPECT_EQ(MagicTable[i].pMagic[MagicTable[i].iMagicLength], 0) << i;
    // iScan is 0 or 1, so the sum counts the types to be scanned: 13 rows at the start and one
    // more make 14.
    scanned += MagicTable[i].iScan;
  }
  EXPECT_EQ(scanned, 14);  // rows 1 to 13 and 22
  // The rows are counted from 1 and the indexes from 0, so row 22 is MagicTable[21].
  EXPECT_STREQ(MagicTable[21].szTypeDescription, "OLE2 container");
  EXPECT_EQ(MagicTable[21].iScan, 1);
  EXPECT_EQ(MagicTable[10].dwOffset, 8u);  // SIS
}

TEST(MagicTableTest, LookupTakesTheFirstMatchWithinTheLength) {
  // Patterns that contain a zero byte are given with their length. Built from the bare literal,
  // the string would end at its first zero, and the SIS case would be empty.
  struct Case {
    std::string bytes;
    const char* description;  // null: no match
    int scan;
  } cases[] = {
      {"MZ\x90", "DOS/W32 executable/library/driver", 1},
      {std::string("PK\x03\x04", 4), "ZIP", 1},
      {std::string("\x1F\x8B\x08", 3), "GZip", 1},
      {std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10), "JPEG", 0},
      {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8), "OLE2 container", 1},
      {std::string("\0\0\0\0\0\0\0\0\x19\x04\x00\x10", 12), "SIS", 1},
      {"<!DOCTYPE html>", nullptr, 0},
      {"GIF89a", "GIF", 0},
  };
  for (const Case& c : cases) {
    // Padding makes each buffer at least 50 bytes long, so the length passed to the lookup is true
    // even for the 3 bytes of "MZ\x90". The zeros after the pattern are not part of it.
    std::string bytes = c.bytes + std::string(50, '\0');
    MagicEntry entry = LookupMagic(reinterpret_cast<const uint8_t*>(bytes.data()), 50);
    if (c.description == nullptr) {
      EXPECT_EQ(entry.pMagic, nullptr);
      EXPECT_EQ(entry.szTypeDescription, nullptr);
      EXPECT_EQ(entry.iType, 1);
    } else {
      ASSERT_NE(entry.szTypeDescription, nullptr) << c.description;
      EXPECT_STREQ(entry.szTypeDescription, c.description);
    }
    // An unknown type and a known one that needs no scan both give iScan 0, as the page and the
    // GIF show. Whether a row matched has to be read from pMagic.
    EXPECT_EQ(entry.iScan, c.scan) << c.bytes;
  }
  // JPEG: row 16 (offset 0) is tried before rows 17 and 18.
  std::string jpeg = JpegBytes(50);
  EXPECT_EQ(LookupMagic(reinterpret_cast<const uint8_t*>(jpeg.data()), 50).dwOffset, 0u);
  // Magic bytes beyond the given length do not match.
  std::string sis = std::string(8, '\0') + std::string("\x19\x04\x00\x10", 4);
  // The pattern fills bytes 8 to 11, so it takes a length of 12 to match. With 11 the last byte
  // lies outside, although the buffer does hold it.
  EXPECT_EQ(LookupMagic(reinterpret_cast<const uint8_t*>(sis.data()), 11).pMagic, nullptr);
}

// Settings are shared by the whole process, so each test starts by publishing the same limit of
// 2097152 bytes and the Whole range mode, whatever the test before it left behind.
class AnalysisTest : public ::testing::Test {
 protected:
  void SetUp() override { UseLimit(2097152); }
};

TEST_F(AnalysisTest, PhaseOneWaitsForTheEndOfTheHead) {
  Held held("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n");
  // False means "call again with more bytes". The head ends in one line break instead of a blank
  // line, so nothing is decided: the header length stays 0 and the record remains a candidate for
  // the scan.
  EXPECT_FALSE(AnalyseDataForPhaseOne(&held.record));
  EXPECT_EQ(held.record.dwHeaderLength, 0u);
  EXPECT_TRUE(held.record.bScanNeeded);
}

TEST_F(AnalysisTest, PhaseOneJudgesStatusAndLength) {
  struct Case {
    std::string head;
    bool scanNeeded;
    uint32_t contentSize;
    uint32_t statusCode;  // 0: not read
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", true, 1000, 200},
      {"HTTP/1.1 304 Not Modified\r\n\r\n", false, 0, 304},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3000000\r\n\r\n", false, 3000000, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2097152\r\n\r\n", true, 2097152, 200},
      {"HTTP/2.0 200 OK\r\n\r\n", true, 0, 0},  // unreadable status: still a candidate
      {"HTTP/1.1 200 OK\r\n\r\n", true, 0, 200},
      // Every status with a body is a candidate; those without one are not.
      {"HTTP/1.1 201 Created\r\nContent-Length: 10\r\n\r\n", true, 10, 201},
      {"HTTP/1.1 404 Not Found\r\n\r\n", true, 0, 404},
      {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/99\r\n\r\n", true, 0, 206},
      {"HTTP/1.1 204 No Content\r\n\r\n", false, 0, 204},
      {"HTTP/1.1 101 Switching Protocols\r\n\r\n", false, 0, 101},
      // Lengths that are not to be trusted are not taken, whatever they say.
      {"HTTP/1.1 200 OK\r\nContent-Length: 3000000\r\nContent-Length: 3000000\r\n\r\n", true, 0,
       200},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3000000\r\nTransfer-Encoding: chunked\r\n\r\n", true, 0,
       200},
      {"HTTP/1.1 200 OK\r\nX-Content-Length: 3000000\r\n\r\n", true, 0, 200},
  };
  // The length is judged before the status. A Content-Length of 3000000 is over the limit of
  // 2097152, so the scan is ruled out while dwStatusCode is still 0. A length equal to the limit
  // passes and the status is read.
  for (const Case& c : cases) {
    // Bytes after the head show that dwHeaderLength stops at the blank line and not at the end of
    // the buffer.
    Held held(c.head + "body");
    // True says that the head is complete, not that a scan follows: the 304 case returns true with
    // bScanNeeded false.
    EXPECT_TRUE(AnalyseDataForPhaseOne(&held.record)) << c.head;
    EXPECT_EQ(held.record.dwHeaderLength, c.head.size()) << c.head;
    // The phases judge; moving the progress on is the response-data stage's part.
    EXPECT_EQ(held.record.eProgress, ResponseProgress::Head);
    EXPECT_EQ(held.record.bScanNeeded, c.scanNeeded) << c.head;
    EXPECT_EQ(held.record.ContentSize, c.contentSize) << c.head;
    EXPECT_EQ(held.record.dwStatusCode, c.statusCode) << c.head;
  }
}

TEST_F(AnalysisTest, PhaseOneJudgesTheFinalHeadAfterInterimOnes) {
  // The two interim heads take 25 and 28 bytes, so the final head starts at 53. It is 38 bytes
  // long, which puts the body at 91. Offsets count from the start of the buffer, so dwHeaderLength
  // includes the interim heads.
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\n\r\n";
  const std::string final = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n";
  Held waiting(interim + "HTTP/1.1 200 OK\r\n");
  // Two complete heads are already stored, but neither is the final one, and that one still lacks
  // its blank line. Taking the first blank line as the end would judge the 100 in place of the
  // 200.
  EXPECT_FALSE(AnalyseDataForPhaseOne(&waiting.record));
  Held held(interim + final + "MZMZ");
  ASSERT_TRUE(AnalyseDataForPhaseOne(&held.record));
  EXPECT_EQ(held.record.dwHeadStart, interim.size());
  EXPECT_EQ(held.record.dwHeaderLength, interim.size() + final.size());
  EXPECT_EQ(held.record.dwStatusCode, 200u);
  EXPECT_EQ(held.record.ContentSize, 4u);
  EXPECT_TRUE(held.record.bScanNeeded);
}

TEST_F(AnalysisTest, ResponseToHeadHasNoBody) {
  Held held("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
  // The flag has to be set before phase one, which judges by it. The same head without the flag is
  // a candidate for the scan, since 1000 bytes are within the limit.
  held.record.bHeadRequest = true;
  ASSERT_TRUE(AnalyseDataForPhaseOne(&held.record));
  EXPECT_FALSE(held.record.bScanNeeded);
}

// The codings as text: their names in the order applied, or "undecodable".
std::string CodingsText(const ContentCodings& codings) {
  // The flag outranks the list: "gzip, x-unknown" comes out as "undecodable" even though its first
  // coding is known, because a body can be decoded through all of its codings or not at all.
  if (codings.bUndecodable) return "undecodable";
  std::string text;
  for (uint8_t i = 0; i < codings.cApplied; ++i) {
    // The names are looked up by the numeric value of the coding, so their order has to follow the
    // enumeration. A coding added there needs its name at the same position here.
    static constexpr const char* kNames[] = {"none", "gzip", "deflate", "br", "zstd", "unknown"};
    text += (i > 0 ? "," : "") + std::string(kNames[static_cast<int>(codings.aApplied[i])]);
  }
  return text;
}

TEST_F(AnalysisTest, PhaseOneTellsWhatKeepsTheBodyFromBeingClassified) {
  struct Case {
    std::string fields;
    std::string status;
    bool classifiable;
    std::string codings;
  } cases[] = {
      {"", "200 OK", true, ""},
      {"Content-Encoding: gzip\r\n", "200 OK", true, "gzip"},
      {"Content-Encoding: x-gzip\r\n", "200 OK", true, "gzip"},
      {"Content-Encoding: Deflate\r\n", "200 OK", true, "deflate"},
      {"Content-Encoding: br\r\n", "200 OK", true, "br"},
      {"Content-Encoding: ZStd\r\n", "200 OK", true, "zstd"},
      {"Content-Encoding: identity\r\n", "200 OK", true, ""},
      {"Content-Encoding: compress\r\n", "200 OK", true, "undecodable"},
      {"Content-Encoding: gzip, br\r\n", "200 OK", true, "gzip,br"},
      {"Content-Encoding: gzip\r\nContent-Encoding: identity, zstd\r\n", "200 OK", true,
       "gzip,zstd"},
      {"Content-Encoding: br, br, br, br\r\n", "200 OK", true, "br,br,br,br"},
      {"Content-Encoding: br, br, br, br, br\r\n", "200 OK", true, "undecodable"},
      {"Content-Encoding: gzip, x-unknown\r\n", "200 OK", true, "undecodable"},
      {"X-Note: Content-Encoding: gzip\r\n", "200 OK", true, ""},
      {"Transfer-Encoding: chunked\r\n", "200 OK", false, ""},
      // With RangeRequests pass a part from byte 0 is classified; with whole, no part is,
      // and none can be scanned whole.
      {"Content-Range: bytes 0-9/99\r\n", "206 Partial Content", true, ""},
      {"Content-Range: bytes 10-19/99\r\n", "206 Partial Content", false, ""},
      {"Content-Type: multipart/byteranges; boundary=b\r\n", "206 Partial Content", false, ""},
  };
  // Each response is judged under both range modes. The table states the answer for Pass, and the
  // checks below work out the one for Whole.
  for (RangeRequestMode mode : {RangeRequestMode::Pass, RangeRequestMode::Whole}) {
    UseLimit(2097152, mode);
    for (const Case& c : cases) {
      const bool part = c.status.starts_with("206");
      const bool whole = mode == RangeRequestMode::Whole;
      Held held(HttpResponse(c.status, c.fields, MzFile(std::string(100, 'a'))));
      ASSERT_TRUE(AnalyseDataForPhaseOne(&held.record)) << c.fields;
      // The scan stays needed in every case, since a body that cannot be classified is scanned
      // without being judged by its type.
      EXPECT_TRUE(held.record.bScanNeeded) << c.fields;
      // The part "bytes 0-9/99" is classifiable under Pass. Under Whole both part and whole are
      // true, so false is expected. A complete response gives the same answer in both modes.
      EXPECT_EQ(held.record.bClassifiable, c.classifiable && !(part && whole)) << c.fields;
      EXPECT_EQ(held.record.szIncompleteScan, part && whole ? "PartialContent" : "") << c.fields;
      // The codings are an answer apart from bClassifiable: compress is undecodable and still
      // leaves the flag true, while chunked clears the flag and names no coding. Up to four
      // codings are listed, and a fifth makes the body undecodable.
      EXPECT_EQ(CodingsText(held.record.codings), c.codings) << c.fields;
    }
  }
}

// A response a browser saves as a file is scanned whatever its first bytes; one it shows
// is judged by them.
TEST_F(AnalysisTest, ResponseSavedAsAFileIsScannedWhateverItsType) {
  // Inline is the one type that is shown, and then just without a filename or filename* parameter
  // outside quotes. An absent field also means shown.
  struct Case {
    std::string field;
    bool saved;
  } cases[] = {
      {"", false},
      {"Content-Disposition: inline\r\n", false},
      {"Content-Disposition: INLINE ; size=3\r\n", false},
      {"Content-Disposition: attachment\r\n", true},
      {"content-disposition: Attachment; creation-date=\"x\"\r\n", true},
      {"Content-Disposition: inline; filename=\"a.zip\"\r\n", true},
      {"Content-Disposition: inline; FILENAME*=UTF-8''a.zip\r\n", true},
      {"Content-Disposition: inline; x=\"; filename=a.zip\"\r\n", false},  // inside quotes
      {"Content-Disposition: unknown-type\r\n", true},                     // counts as attachment
      {"X-Content-Disposition: attachment\r\n", false},
  };
  for (const Case& c : cases) {
    // Neither body would be scanned for its first bytes, so a scan here can come just from the
    // field. The first one begins as a page and has a ZIP behind it, which the classification does
    // not see.
    for (const std::string& body : {HtmlPage(60) + CleanZipOfSize(500), JpegBytes(200)}) {
      Held held(HttpResponse("200 OK", "Content-Type: text/html\r\n" + c.field, body));
      ASSERT_TRUE(AnalyseDataForPhaseOne(&held.record)) << c.field;
      EXPECT_EQ(AnalyseDataForPhaseTwo(&held.record), c.saved) << c.field;
      EXPECT_EQ(held.record.bScanNeeded, c.saved) << c.field;
    }
    // Under a content coding it is the decoded content that is scanned.
    Held coded(
        HttpResponse("200 OK", "Content-Encoding: gzip\r\n" + c.field, GzipBytes(HtmlPage(3000))));
    ASSERT_TRUE(AnalyseDataForPhaseOne(&coded.record)) << c.field;
    EXPECT_EQ(AnalyseDataForPhaseTwo(&coded.record), c.saved) << c.field;
    // The decoder is what the scan file's content will pass through. It is checked just for saved
    // responses, as the others get no scan file.
    if (c.saved) {
      EXPECT_NE(coded.record.pDecoder, nullptr) << c.field;
    }
  }
}

TEST_F(AnalysisTest, PhaseTwoClassifiesTheFirstFiftyBodyBytes) {
  struct Case {
    std::string extraHeaders;
    std::string body;
    bool result;
    bool scanNeeded;
  } cases[] = {
      {"", MzFile(std::string(100, 'a')), true, true},
      // A body that claims a coding but does not decode is scanned as it is.
      {"Content-Encoding: gzip\r\n", MzFile(std::string(100, 'a')), true, true},
      {"CONTENT-ENCODING:GZIP\r\n", MzFile(std::string(100, 'a')), true, true},
      {"Content-Encoding: br\r\n", MzFile(std::string(100, 'a')), true, true},
      // So are bodies that cannot be classified, whatever their first bytes.
      {"Content-Encoding: compress\r\n", HtmlPage(200), true, true},
      {"Transfer-Encoding: chunked\r\n", HtmlPage(200), true, true},
      {"", "GIF89a" + std::string(100, 'a'), false, false},
      {"", HtmlPage(200), false, false},
      {"", JpegBytes(200), false, false},
      {"", CleanZipOfSize(500), true, true},
  };
  for (const Case& c : cases) {
    Held held(HttpResponse("200 OK", c.extraHeaders, c.body));
    ASSERT_TRUE(AnalyseDataForPhaseOne(&held.record));
    // False has two meanings: no scan is needed, or more bytes are. bScanNeeded tells them apart,
    // which is why it is checked next. A GIF gives false for both, while a body still too short
    // gives false with bScanNeeded true.
    EXPECT_EQ(AnalyseDataForPhaseTwo(&held.record), c.result) << c.extraHeaders << c.body;
    EXPECT_EQ(held.record.bScanNeeded, c.scanNeeded) << c.extraHeaders;
    EXPECT_EQ(held.record.eProgress, ResponseProgress::Head);
  }
}

// A coded body is classified by its first decoded bytes; one that does not decode, or
// whose coded bytes themselves look like a type to be scanned, is scanned as it is.
TEST_F(AnalysisTest, PhaseTwoClassifiesWhatACodedBodyHolds) {
  // The same three contents go through several codings, so the verdict can be seen to depend on
  // the content and not on its wrapping. The uncoded mz also serves as a body whose claimed coding
  // is wrong.
  const std::string mz = MzFile(std::string(3000, 'a'));
  const std::string zip = CleanZipOfSize(3000);
  const std::string html = HtmlPage(3000);
  struct Case {
    const char* name;
    std::string coding;
    std::string body;
    bool scan;
    bool decoded;  // the scan file is to get the decoded body
  } cases[] = {
      {"gzip MZ", "gzip", GzipBytes(mz), true, true},
      {"x-gzip ZIP", "x-gzip", GzipBytes(zip), true, true},
      {"deflate ZIP", "deflate", DeflateBytes(zip), true, true},
      {"raw deflate MZ", "deflate", RawDeflateBytes(mz), true, true},
      {"br MZ", "br", BrotliBytes(mz), true, true},
      {"gzip HTML", "gzip", GzipBytes(html), false, false},
      {"deflate HTML", "deflate", DeflateBytes(html), false, false},
      {"br HTML", "br", BrotliBytes(html), false, false},
      {"gzip of a short MZ", "gzip", GzipBytes("MZ short"), true, true},
      {"gzip of a short page", "gzip", GzipBytes("<p>hi</p>"), false, false},
      {"claims gzip, is MZ", "gzip", mz, true, false},
      {"claims deflate, is MZ", "deflate", mz, true, false},
      // These bytes decode as br without an error; as they stand they are an executable.
      {"claims br, is MZ", "br", mz, true, false},
  };
  for (const Case& c : cases) {
    Held held(HttpResponse("200 OK", "Content-Encoding: " + c.coding + "\r\n", c.body));
    ASSERT_TRUE(AnalyseDataForPhaseOne(&held.record)) << c.name;
    // The two short bodies decode to 8 and 9 bytes, fewer than the 50 that are otherwise waited
    // for. Their coded data is complete, so they are judged by what there is.
    EXPECT_EQ(AnalyseDataForPhaseTwo(&held.record), c.scan) << c.name;
    EXPECT_EQ(held.record.bScanNeeded, c.scan) << c.name;
    if (c.scan) {
      // A decoder left in the record means that the scan file gets decoded bytes. Where the claim
      // was wrong it has to be null, or the executable would be changed by decoding before the
      // scanner saw it.
      EXPECT_EQ(held.record.pDecoder != nullptr, c.decoded) << c.name;
    }
  }
}

TEST_F(AnalysisTest, PhaseTwoWaitsForFiftyDecodedBytes) {
  // Pseudo-random bytes hardly compress, so 30 coded bytes, part of them the gzip header, cannot
  // yield 50 decoded ones. Repetitive content could expand past 50 from the same 30 bytes.
  const std::string coded = GzipBytes("MZ" + PseudoRandomBytes(400, 9));
  const std::string response = HttpResponse("200 OK", "Content-Encoding: gzip\r\n", coded);
  Held held(response);
  ASSERT_TRUE(AnalyseDataForPhaseOne(&held.record));
  // The gzip header and a few coded bytes make fewer than 50 decoded bytes.
  held.record.dwBytesStored = held.record.dwHeaderLength + 30;
  EXPECT_FALSE(AnalyseDataForPhaseTwo(&held.record));
  EXPECT_TRUE(held.record.bScanNeeded);
  EXPECT_LT(held.record.szDecodedStart.size(), 50u);
  // The whole response has been in the buffer from the start, so raising the count is enough to
  // let the rest arrive.
  held.record.dwBytesStored = static_cast<uint32_t>(response.size());
  EXPECT_TRUE(AnalyseDataForPhaseTwo(&held.record));
  // The decoded start is cut at exactly 50 bytes, although 402 are available.
  EXPECT_EQ(held.record.szDecodedStart.size(), 50u);
  // The start is still "MZ" after two calls, so the second call neither lost nor repeated what the
  // first one had decoded.
  EXPECT_EQ(held.record.szDecodedStart.substr(0, 2), "MZ");
}

TEST_F(AnalysisTest, PhaseTwoWaitsForFiftyBodyBytes) {
  Held held(HttpResponse("200 OK", "", MzFile(std::string(100, 'a'))));
  ASSERT_TRUE(AnalyseDataForPhaseOne(&held.record));
  const uint32_t all = held.record.dwBytesStored;
  // One byte short of the 50 that the classification needs, although "MZ" at the start would
  // already be enough to match.
  held.record.dwBytesStored = held.record.dwHeaderLength + 49;
  EXPECT_FALSE(AnalyseDataForPhaseTwo(&held.record));
  // A second call with the same bytes gives the same answer, so waiting leaves nothing behind that
  // would change a later verdict.
  EXPECT_FALSE(AnalyseDataForPhaseTwo(&held.record));
  EXPECT_TRUE(held.record.bScanNeeded);
  held.record.dwBytesStored = all;
  EXPECT_TRUE(AnalyseDataForPhaseTwo(&held.record));
}

}  // namespace
