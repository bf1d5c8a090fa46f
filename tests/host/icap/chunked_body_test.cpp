// The chunked coding of ICAP bodies: previews with and without ieof, extensions,
// trailers, and bodies that are cut off or no chunked coding at all. Each case is
// decoded from one piece and again byte by byte.
#include "host/icap/chunked_body.h"

#include <gtest/gtest.h>

namespace {

// If neither bEnded nor bError is set, the input ran out in the middle of the body. That is the
// third outcome the tests rely on.
struct Decoded {
  bool bEnded = false;
  bool bError = false;
  bool bIeof = false;
  std::string content;
  size_t cbLeft = 0;  // bytes after the body
};

// Feeds the input in pieces of at most cbPiece bytes, the way a socket delivers
// it: what the decoder does not take waits for more.
Decoded Decode(const std::string& input, size_t cbPiece) {
  // The loop drains everything the decoder can take from pending before it feeds another piece.
  // cbPiece must be at least 1, or nothing would ever be fed and the loop would not end.
  ChunkedBody body;
  Decoded out;
  std::string pending;
  size_t fed = 0;
  for (;;) {
    ChunkedBody::Step step = body.Next(pending);
    // The data lies inside the input: taken before the input moves on.
    out.content.append(step.data.data(), step.data.size());
    pending.erase(0, step.cbUsed);
    if (step.event == ChunkedBody::Event::Data) continue;
    if (step.event == ChunkedBody::Event::End) {
      out.bEnded = true;
      out.bIeof = body.Ieof();
      // The bytes left over are those already fed but not taken plus those never fed. For the
      // 18-byte preview case with "NEXT", pieces of 3 leave 1 + 3 bytes and single bytes leave 0 +
      // 4: the sum is 4 either way.
      out.cbLeft = pending.size() + (input.size() - fed);
      return out;
    }
    if (step.event == ChunkedBody::Event::Error) {
      out.bError = true;
      EXPECT_FALSE(body.ErrorText().empty());
      return out;
    }
    // Only NeedMore gets this far, so running out of input here means the body is incomplete.
    if (fed == input.size()) return out;  // cut off
    size_t cb = std::min(cbPiece, input.size() - fed);
    pending.append(input, fed, cb);
    fed += cb;
  }
}

TEST(ChunkedBodyTest, DecodesBodies) {
  struct Case {
    const char* szName;
    std::string input;
    std::string content;
    bool bIeof;
    size_t cbLeft;
  };
  // The size alone decides where data ends: in the case with CR LF inside data, four pairs follow
  // the 4, of which the first ends the size line, two are content and the last closes the chunk.
  // An ieof counts only on the zero-size chunk.
  const Case cases[] = {
      {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world", false, 0},
      {"preview ending with more to come", "4\r\nabcd\r\n0\r\n\r\nNEXT", "abcd", false, 4},
      {"preview that is the whole body", "4\r\nabcd\r\n0; ieof\r\n\r\n", "abcd", true, 0},
      {"ieof without blanks, other case", "0;IEOF\r\n\r\n", "", true, 0},
      {"empty body", "0\r\n\r\n", "", false, 0},
      {"upper-case hex, leading zeros", "000A\r\n0123456789\r\n00\r\n\r\n", "0123456789", false, 0},
      {"extensions with values", "3 ; name=value;q=\"a b\"\r\nabc\r\n0;x\r\n\r\n", "abc", false, 0},
      {"ieof on a data chunk does not end it", "3;ieof\r\nabc\r\n0\r\n\r\n", "abc", false, 0},
      {"trailer fields", "2\r\nok\r\n0\r\nX-Trail: 1\r\nY: 2\r\n\r\n", "ok", false, 0},
      {"bare LF line ends", "2\nok\n0\n\n", "ok", false, 0},
      {"CR LF inside data", "4\r\n\r\n\r\n\r\n0\r\n\r\n", "\r\n\r\n", false, 0},
  };
  for (const Case& c : cases) {
    // Pieces of 3 bytes split size lines and line ends at other places than the whole input or
    // single bytes do. The result must not depend on that.
    for (size_t cbPiece : {c.input.size(), size_t(1), size_t(3)}) {
      Decoded d = Decode(c.input, cbPiece);
      EXPECT_TRUE(d.bEnded) << c.szName << " in pieces of " << cbPiece;
      EXPECT_EQ(d.content, c.content) << c.szName << " in pieces of " << cbPiece;
      EXPECT_EQ(d.bIeof, c.bIeof) << c.szName;
      EXPECT_EQ(d.cbLeft, c.cbLeft) << c.szName;
    }
  }
}

TEST(ChunkedBodyTest, RefusesWhatIsNoChunkedBody) {
  struct Case {
    const char* szName;
    std::string input;
  };
  // The oversized chunk declares 2^40 + 1 bytes and is refused from its size line, before its data
  // arrives. The endless size line and "hello" have no line end at all, so the decoder must give
  // up without waiting for one. The binary case passes its length because it begins with a NUL.
  const Case cases[] = {
      {"no size", "\r\nabc\r\n0\r\n\r\n"},
      {"size not hex", "zz\r\nabc\r\n0\r\n\r\n"},
      {"negative size", "-3\r\nabc\r\n0\r\n\r\n"},
      {"garbage after the size", "3 x\r\nabc\r\n0\r\n\r\n"},
      {"extension without a name", "3;\r\nabc\r\n0\r\n\r\n"},
      {"extension with a bad value", "3;a=b c\r\nabc\r\n0\r\n\r\n"},
      {"data longer than its size", "3\r\nabcd\r\n0\r\n\r\n"},
      {"a chunk too large", "10000000001\r\nabc"},
      {"a size line too long", "1;" + std::string(5000, 'a') + "\r\n"},
      {"a size line without end", "1" + std::string(5000, '0')},
      {"a trailer line that is no field", "0\r\nnot a field\r\n\r\n"},
      {"an HTTP response instead", "HTTP/1.1 200 OK\r\n\r\n"},
      {"content without framing, no line end yet", "hello"},
      {"binary", std::string("\x00\xff\x13\x37\r\n", 6)},
  };
  for (const Case& c : cases) {
    for (size_t cbPiece : {c.input.size(), size_t(1)}) {
      Decoded d = Decode(c.input, cbPiece);
      EXPECT_TRUE(d.bError) << c.szName << " in pieces of " << cbPiece;
      EXPECT_FALSE(d.bEnded) << c.szName;
    }
  }
}

// Chunk extensions as RFC 9112 writes them: a name, and a token or a quoted string
// (with quoted pairs) for a value; a ";" inside quotes separates nothing.
TEST(ChunkedBodyTest, ChunkExtensionsFollowTheirGrammar) {
  struct Case {
    const char* szExtensions;  // after the size of a last chunk
    bool bValid;
    bool bIeof;
  };
  const Case cases[] = {
      {"", true, false},
      {";a", true, false},
      {";a=b", true, false},
      {" ; a = b ; c ", true, false},
      {";c=\"d;e\"", true, false},
      {";c=\"d;e\";ieof", true, true},
      {";c=\"a \\\" ;ieof\"", true, false},  // the escaped quote does not end it
      {";c=\"\\\\\";ieof", true, true},      // an escaped backslash does not escape
      {";c=\"\"", true, false},
      {";c=\"tab\there\"", true, false},
      {";c=\"caf\xc3\xa9\"", true, false},
      {";a=1;b=\"x=y\";ieof", true, true},
      {";", false, false},
      {";;a", false, false},
      {"x", false, false},
      {";a=", false, false},
      {";=b", false, false},
      {";a=b c", false, false},
      {";a=b=c", false, false},
      {";a b", false, false},
      {";c=\"d;e", false, false},
      {";c=\"d\\", false, false},
      {";c=\"d\"e", false, false},
      {";c=d\"e\"", false, false},
      {";c=\"a\x01"
       "b\"",
       false, false},
      {";c=\"a\\\x01\"", false, false},
      {";c=\"a\x7f\"", false, false},
      {";n@me=1", false, false},
  };
  for (const Case& c : cases) {
    std::string input = std::string("0") + c.szExtensions + "\r\n\r\n";
    for (size_t cbPiece : {input.size(), size_t(1)}) {
      Decoded d = Decode(input, cbPiece);
      EXPECT_EQ(d.bEnded, c.bValid) << c.szExtensions;
      EXPECT_EQ(d.bError, !c.bValid) << c.szExtensions;
      EXPECT_EQ(d.bIeof, c.bIeof) << c.szExtensions;
    }
    // The same on a data chunk.
    Decoded d = Decode(std::string("3") + c.szExtensions + "\r\nabc\r\n0\r\n\r\n", 1);
    EXPECT_EQ(d.bEnded, c.bValid) << c.szExtensions;
    EXPECT_EQ(d.content, c.bValid ? "abc" : "") << c.szExtensions;
  }
}

TEST(ChunkedBodyTest, ACutOffBodyWaitsForMore) {
  const std::string body = "5\r\nhello\r\n6\r\n world\r\n0; ieof\r\n\r\n";
  // The cut stops one byte short of the full length, since the complete body would end normally.
  for (size_t cut = 0; cut < body.size(); ++cut) {
    Decoded d = Decode(body.substr(0, cut), 1);
    EXPECT_FALSE(d.bEnded) << "cut at " << cut;
    EXPECT_FALSE(d.bError) << "cut at " << cut;
    // Content that arrived before the cut is handed out even from an unfinished chunk, so it must
    // be a prefix of the whole. Extra bytes would fail too, because the expected text can't grow
    // past 11 characters.
    EXPECT_EQ(d.content, std::string("hello world").substr(0, d.content.size())) << cut;
  }
}

TEST(ChunkedBodyTest, HandsOutDataInBoundedSteps) {
  ChunkedBody body;
  std::string input = "a\r\n0123456789\r\n0\r\n\r\n";
  ChunkedBody::Step step = body.Next(input, 4);
  ASSERT_EQ(step.event, ChunkedBody::Event::Data);
  EXPECT_EQ(step.data, "0123");
  // Three bytes for the size line "a\r\n" and four of data. The data is compared before the erase
  // because it points into the input.
  EXPECT_EQ(step.cbUsed, 7u);
  input.erase(0, step.cbUsed);
  // A limit of 0 gives NeedMore although six data bytes are waiting, and the next call without a
  // limit hands them out.
  step = body.Next(input, 0);
  EXPECT_EQ(step.event, ChunkedBody::Event::NeedMore);
  step = body.Next(input);
  EXPECT_EQ(std::string(step.data), "456789");
  input.erase(0, step.cbUsed);
  step = body.Next(input);
  EXPECT_EQ(step.event, ChunkedBody::Event::End);
  EXPECT_EQ(body.ContentBytes(), 10u);

  // After a preview, the rest of the body is a chunked body of its own.
  body.Restart();
  step = body.Next("2\r\nxy\r\n0\r\n\r\n");
  EXPECT_EQ(step.data, "xy");
  EXPECT_EQ(body.ContentBytes(), 12u);
}

}  // namespace
