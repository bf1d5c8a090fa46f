// The content decoders, fed as a body arrives: in pieces of any size, with a limit on
// what they may put out at a time.
#include "filter/scan/content_decoding.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_content.h"

namespace {

using Status = BodyDecoder::Status;

struct Decoded {
  std::string out;
  Status last = Status::More;
  size_t taken = 0;
};

// The codings of a Content-Encoding value ("gzip, br"), as the analysis reads them.
ContentCodings Codings(std::initializer_list<ContentCoding> applied) {
  ContentCodings codings;
  for (ContentCoding coding : applied) codings.aApplied[codings.cApplied++] = coding;
  return codings;
}

// Feeds coded in pieces of piece bytes, each piece until it is taken or the decoder
// stops, putting out at most room bytes per call.
Decoded DecodeInPieces(BodyDecoder& decoder, const std::string& coded, size_t piece,
                       size_t room = 4096) {
  Decoded result;
  const auto* bytes = reinterpret_cast<const uint8_t*>(coded.data());
  size_t available = 0;
  while (result.taken < coded.size() || result.last == Status::Full) {
    available = std::min(coded.size(), std::max(available, result.taken) + piece);
    size_t taken = 0;
    result.last =
        decoder.Decode(bytes + result.taken, available - result.taken, &taken, &result.out, room);
    result.taken += taken;
    if (result.last == Status::Error || result.last == Status::End || result.last == Status::Bound)
      break;
    if (result.last == Status::More && available == coded.size()) break;
  }
  return result;
}

TEST(ContentDecodingTest, CodedBodiesDecodeWhateverThePieces) {
  const std::string content = MzFile(PseudoRandomBytes(3000, 5) + std::string(20000, 'z'));
  using C = ContentCoding;
  struct Case {
    const char* name;
    ContentCodings codings;
    std::string coded;
    Status last;  // after the whole body
  } cases[] = {
      {"gzip", Codings({C::Gzip}), GzipBytes(content), Status::More},
      {"two gzip members", Codings({C::Gzip}),
       GzipBytes(content.substr(0, 1000)) + GzipBytes(content.substr(1000)), Status::More},
      {"deflate, zlib format", Codings({C::Deflate}), DeflateBytes(content), Status::End},
      {"deflate, raw", Codings({C::Deflate}), RawDeflateBytes(content), Status::End},
      {"br", Codings({C::Brotli}), BrotliBytes(content), Status::End},
      {"zstd", Codings({C::Zstd}), ZstdBytes(content), Status::More},
      {"two zstd frames", Codings({C::Zstd}),
       ZstdBytes(content.substr(0, 1000)) + ZstdBytes(content.substr(1000)), Status::More},
      {"gzip, br", Codings({C::Gzip, C::Brotli}), ContentCoded("gzip, br", content), Status::End},
      {"br, gzip", Codings({C::Brotli, C::Gzip}), ContentCoded("br, gzip", content), Status::More},
      {"deflate, deflate", Codings({C::Deflate, C::Deflate}),
       ContentCoded("deflate, deflate", content), Status::End},
      {"zstd, deflate, br, gzip", Codings({C::Zstd, C::Deflate, C::Brotli, C::Gzip}),
       ContentCoded("zstd, deflate, br, gzip", content), Status::More},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{7}, size_t{1000}, c.coded.size()}) {
      for (size_t room : {size_t{1}, size_t{50}, size_t{65536}}) {
        if (room == 1 && piece != c.coded.size()) continue;  // slow, and nothing new
        std::unique_ptr<BodyDecoder> decoder = MakeBodyDecoder(c.codings);
        ASSERT_NE(decoder, nullptr) << c.name;
        Decoded decoded = DecodeInPieces(*decoder, c.coded, piece, room);
        const std::string what = std::string(c.name) + ", pieces of " + std::to_string(piece) +
                                 ", room " + std::to_string(room);
        EXPECT_TRUE(decoded.out == content) << what << ": " << decoded.out.size() << " bytes";
        EXPECT_EQ(decoded.last, c.last) << what;
        EXPECT_EQ(decoded.taken, c.coded.size()) << what;
      }
    }
  }
  EXPECT_EQ(MakeBodyDecoder(ContentCoding::None), nullptr);
  EXPECT_EQ(MakeBodyDecoder(ContentCoding::Unknown), nullptr);
  EXPECT_EQ(MakeBodyDecoder(Codings({})), nullptr);
  ContentCodings undecodable = Codings({C::Gzip});
  undecodable.bUndecodable = true;
  EXPECT_EQ(MakeBodyDecoder(undecodable), nullptr);
}

// Only data that reached its end is complete: a stream cut short is not, whatever the
// layer it is cut in.
TEST(ContentDecodingTest, OnlyDataThatEndedIsComplete) {
  using C = ContentCoding;
  const std::string content = MzFile(PseudoRandomBytes(20000, 6));
  struct Case {
    const char* name;
    ContentCodings codings;
    std::string coded;
  } cases[] = {
      {"gzip", Codings({C::Gzip}), GzipBytes(content)},
      {"deflate", Codings({C::Deflate}), DeflateBytes(content)},
      {"br", Codings({C::Brotli}), BrotliBytes(content)},
      {"zstd", Codings({C::Zstd}), ZstdBytes(content)},
      {"br, gzip", Codings({C::Brotli, C::Gzip}), ContentCoded("br, gzip", content)},
      // gzip of a br stream cut short: the outer layer ends, the inner does not.
      {"cut inside, br, gzip", Codings({C::Brotli, C::Gzip}),
       GzipBytes(BrotliBytes(content).substr(0, 5000))},
  };
  for (const Case& c : cases) {
    for (bool cut : {false, true}) {
      const std::string coded = cut ? c.coded.substr(0, c.coded.size() / 2) : c.coded;
      std::unique_ptr<BodyDecoder> decoder = MakeBodyDecoder(c.codings);
      Decoded decoded = DecodeInPieces(*decoder, coded, 1000, 65536);
      const bool inner = std::string(c.name).starts_with("cut inside");
      const std::string what = std::string(c.name) + (cut ? ", cut" : "");
      EXPECT_NE(decoded.last, Status::Error) << what;
      EXPECT_EQ(decoder->Complete(), !cut && !inner) << what;
      if (!cut && !inner) {
        EXPECT_EQ(decoded.out, content) << what;
      }
    }
  }
}

TEST(ContentDecodingTest, BytesBehindAnInnerLayerAreAnError) {
  using C = ContentCoding;
  const std::string content = MzFile(std::string(3000, 'x'));
  // br data, then bytes that are not, all inside gzip; and zstd data with junk behind.
  EXPECT_EQ(DecodeInPieces(*MakeBodyDecoder(Codings({C::Brotli, C::Gzip})),
                           GzipBytes(BrotliBytes(content) + "junk"), 100)
                .last,
            Status::Error);
  EXPECT_EQ(
      DecodeInPieces(*MakeBodyDecoder(Codings({C::Zstd})), ZstdBytes(content) + "junk!", 100).last,
      Status::Error);
}

// An inner layer that puts out ever more while the content grows little: the stack stops
// at twice the decoded-body bound.
TEST(ContentDecodingTest, StackStopsWhereAnInnerLayerPutsOutTooMuch) {
  const std::string member = GzipBytes("x");
  std::string members;
  while (members.size() <= 2 * DecodedBodyLimit()) members += member;
  ContentCodings codings;
  codings.aApplied[0] = codings.aApplied[1] = ContentCoding::Gzip;
  codings.cApplied = 2;
  Decoded decoded = DecodeInPieces(*MakeBodyDecoder(codings), GzipBytes(members), 65536, 65536);
  EXPECT_EQ(decoded.last, Status::Bound);
  EXPECT_LT(decoded.out.size(), DecodedBodyLimit());
}

TEST(ContentDecodingTest, RoomBoundsWhatOneCallPutsOut) {
  const std::string content(100000, 'a');
  for (ContentCoding coding :
       {ContentCoding::Gzip, ContentCoding::Deflate, ContentCoding::Brotli, ContentCoding::Zstd}) {
    const std::string coded = coding == ContentCoding::Gzip      ? GzipBytes(content)
                              : coding == ContentCoding::Deflate ? DeflateBytes(content)
                              : coding == ContentCoding::Brotli  ? BrotliBytes(content)
                                                                 : ZstdBytes(content);
    std::unique_ptr<BodyDecoder> decoder = MakeBodyDecoder(coding);
    std::string out;
    size_t taken = 0;
    EXPECT_EQ(decoder->Decode(reinterpret_cast<const uint8_t*>(coded.data()), coded.size(), &taken,
                              &out, 50),
              Status::Full);
    EXPECT_EQ(out, std::string(50, 'a'));
  }
}

// A br stream cut short: the decoder holds part of what the bytes give back unless it
// is asked for all of it. Whatever the room of the calls, everything those bytes hold
// comes out (37 bytes that give a ZIP head and 11,534,340 bytes in all).
TEST(ContentDecodingTest, CutBrotliStreamGivesAllItHoldsWhateverTheRoom) {
  const unsigned char coded[] = {0xcb, 0xff, 0xff, 0x3f, 0xf8, 0x8f, 0x94, 0xac, 0xed, 0x91,
                                 0x1a, 0x80, 0x60, 0x09, 0x4a, 0x0c, 0xc4, 0x6b, 0x81, 0x40,
                                 0xed, 0xfd, 0xdf, 0x49, 0x2e, 0x00, 0xc0, 0xe0, 0x9f, 0x00,
                                 0x88, 0xc3, 0x22, 0x00, 0xdf, 0xfb, 0x17};
  const std::string body(reinterpret_cast<const char*>(coded), sizeof coded);
  for (size_t first : {size_t{50}, size_t{16384}, size_t{1} << 20}) {
    std::unique_ptr<BodyDecoder> decoder = MakeBodyDecoder(ContentCoding::Brotli);
    const auto* bytes = reinterpret_cast<const uint8_t*>(body.data());
    std::string out;
    size_t taken = 0;
    Status status = decoder->Decode(bytes, body.size(), &taken, &out, first);
    size_t at = taken;
    while (status == Status::Full) {
      status = decoder->Decode(bytes + at, body.size() - at, &taken, &out, 65536);
      at += taken;
    }
    EXPECT_EQ(status, Status::More) << "first room " << first;
    EXPECT_EQ(at, body.size()) << "first room " << first;
    EXPECT_EQ(out.size(), 11534340u) << "first room " << first;
    EXPECT_EQ(out.substr(0, 4), std::string("PK\x03\x04", 4)) << "first room " << first;
  }
}

TEST(ContentDecodingTest, BytesThatAreNotOfTheCodingAreAnError) {
  const std::string mz = MzFile(std::string(500, 'x'));
  struct Case {
    const char* name;
    ContentCoding coding;
    std::string coded;
  } cases[] = {
      {"gzip claimed, MZ sent", ContentCoding::Gzip, mz},
      {"gzip, then other bytes", ContentCoding::Gzip, GzipBytes("first") + mz},
      {"gzip cut inside its header", ContentCoding::Gzip, std::string("\x1f\x8b\x08", 3) + mz},
      {"deflate claimed, MZ sent", ContentCoding::Deflate, mz},
      {"br claimed, text sent", ContentCoding::Brotli, std::string(500, '\xff')},
      {"zstd claimed, MZ sent", ContentCoding::Zstd, mz},
      {"zstd with a window over 8 MiB", ContentCoding::Zstd,
       std::string("\x28\xb5\x2f\xfd\x00\x78", 6) + std::string(100, '\0')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeInPieces(*MakeBodyDecoder(c.coding), c.coded, 100).last, Status::Error)
        << c.name;
  }
  // Bytes behind the end of a deflate or br stream are taken by nothing.
  for (ContentCoding coding : {ContentCoding::Deflate, ContentCoding::Brotli}) {
    const std::string coded =
        coding == ContentCoding::Deflate ? DeflateBytes("x") : BrotliBytes("x");
    Decoded decoded = DecodeInPieces(*MakeBodyDecoder(coding), coded + mz, 100000);
    EXPECT_EQ(decoded.last, Status::End);
    EXPECT_EQ(decoded.taken, coded.size());
  }
}

// The engine's file size limit under MaxSizeForScanning: at least 10 MiB, at most what
// the engine takes.
TEST(ContentDecodingTest, DecodedBodiesAreBoundByTheEngineFileSizeLimit) {
  EXPECT_EQ(DecodedBodyLimit(), 10485760u);
  EXPECT_EQ(DecodedBodyLimit(1000), 10485760u);
  EXPECT_EQ(DecodedBodyLimit(200000000), 200000000u);
  EXPECT_EQ(DecodedBodyLimit(UINT32_MAX), 2147483645u);
}

}  // namespace
