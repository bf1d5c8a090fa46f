/*
 * Decodes a coded response body piece by piece while its chunks arrive. MakeBodyDecoder picks a
 * zlib or brotli decoder, which keeps its stream state between calls; DecodeHeldBody then offers
 * it the held bytes it has not taken and moves the record's counters on. A decoder answers More
 * when it needs input, Full when the caller's room is used up, End when the stream is over and
 * Error when it cannot go on. Bytes not taken must be offered again in the next call, which
 * dwBodyTaken ensures. ScanBodyAsItIs drops the decoder and clears this progress.
 */
#include "filter/scan/content_decoding.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>

#include "filter/scan/engine_options.h"

namespace {

using Status = BodyDecoder::Status;

// Size of the stack buffer that output passes through, so one step appends at most 16384 bytes.
constexpr size_t kBlock = 16384;

// gzip (members one after another, as gzip writes them) or deflate: the zlib format,
// or raw deflate data, which some servers send under that name and clients accept.
class ZlibDecoder final : public BodyDecoder {
 public:
  explicit ZlibDecoder(bool gzip) : gzip_(gzip) {}
  ~ZlibDecoder() override {
    // inflateEnd may only follow a successful inflateInit2, which is what started_ records.
    if (started_) inflateEnd(&stream_);
  }
  ZlibDecoder(const ZlibDecoder&) = delete;
  ZlibDecoder& operator=(const ZlibDecoder&) = delete;

  Status Decode(const uint8_t* in, size_t length, size_t* taken, std::string* out,
                size_t room) override {
    *taken = 0;
    if (!started_) {
      // For zlib, 15 is the largest window (32 KB) and the added 16 asks for a gzip wrapper.
      // Below, plain 15 means the zlib format and -15 raw deflate data without header or checksum.
      int windowBits = 15 + 16;
      if (!gzip_) {
        // Nothing is taken here, so a lone first byte is offered again together with the next
        // chunk.
        if (length < 2) return Status::More;  // the first two bytes tell the format
        windowBits = IsZlibHeader(in) ? 15 : -15;
      }
      if (inflateInit2(&stream_, windowBits) != Z_OK) return Status::Error;
      started_ = true;
    }
    if (ended_) return Status::End;
    uint8_t block[kBlock];
    while (room > 0) {
      // The reset waits until further bytes exist, so a body that stops exactly at a member's end
      // gives More and no error. For this reason gzip never answers End: the decoder cannot know
      // whether another member will come.
      if (memberEnded_ && *taken < length) {
        // Another gzip member follows.
        if (inflateReset(&stream_) != Z_OK) return Status::Error;
        memberEnded_ = false;
      }
      // With room for 20000 bytes the first pass may put out 16384 and the second 3616, so the
      // caller's bound holds exactly.
      const size_t space = std::min(sizeof block, room);
      stream_.next_in = const_cast<Bytef*>(in + *taken);
      stream_.avail_in = static_cast<uInt>(length - *taken);
      stream_.next_out = block;
      stream_.avail_out = static_cast<uInt>(space);
      const int result = inflate(&stream_, Z_NO_FLUSH);
      const size_t produced = space - stream_.avail_out;
      // Appended before the result is looked at, so what was decoded ahead of an error still
      // reaches the caller.
      out->append(reinterpret_cast<const char*>(block), produced);
      room -= produced;
      *taken = length - stream_.avail_in;
      if (result == Z_STREAM_END) {
        if (!gzip_) {
          ended_ = true;
          return Status::End;
        }
        memberEnded_ = true;
        if (*taken == length) return Status::More;
        continue;
      }
      // Z_BUF_ERROR only says that no progress was possible and the stream stays usable, so it is
      // not treated as a failure.
      if (result == Z_BUF_ERROR) return stream_.avail_in == 0 ? Status::More : Status::Full;
      // Also catches Z_NEED_DICT: a stream that asks for a preset dictionary cannot be decoded
      // here.
      if (result != Z_OK) return Status::Error;
      // A full block may mean that zlib still holds output, so the loop then goes round again even
      // without input.
      if (stream_.avail_in == 0 && stream_.avail_out > 0) return Status::More;
    }
    return Status::Full;
  }

 private:
  // The zlib format's two header bytes: method 8 (deflate) and a check over both.
  static bool IsZlibHeader(const uint8_t* p) {
    // For the common start 78 9C, the low nibble is 8, the high nibble is 7, and 0x789C = 30876 =
    // 31 * 996, so it passes.
    return (p[0] & 0x0F) == 8 && (p[0] >> 4) <= 7 && ((p[0] << 8) | p[1]) % 31 == 0;
  }

  // Zeroed because inflateInit2 reads the allocator fields; null there selects zlib's own.
  z_stream stream_{};
  bool gzip_;
  bool started_ = false;
  bool ended_ = false;
  bool memberEnded_ = false;
};

class BrotliBodyDecoder final : public BodyDecoder {
 public:
  // Creation returns null when memory runs out; Decode then answers Error.
  BrotliBodyDecoder() : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~BrotliBodyDecoder() override {
    if (state_ != nullptr) BrotliDecoderDestroyInstance(state_);
  }
  BrotliBodyDecoder(const BrotliBodyDecoder&) = delete;
  BrotliBodyDecoder& operator=(const BrotliBodyDecoder&) = delete;

  Status Decode(const uint8_t* in, size_t length, size_t* taken, std::string* out,
                size_t room) override {
    *taken = 0;
    if (state_ == nullptr) return Status::Error;
    if (ended_) return Status::End;
    uint8_t block[kBlock];
    while (room > 0) {
      size_t availableIn = length - *taken;
      const uint8_t* nextIn = in + *taken;
      const size_t space = std::min(sizeof block, room);
      size_t availableOut = space;
      uint8_t* nextOut = block;
      const BrotliDecoderResult result = BrotliDecoderDecompressStream(
          state_, &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
      const size_t produced = space - availableOut;
      out->append(reinterpret_cast<const char*>(block), produced);
      room -= produced;
      *taken = length - availableIn;
      switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
          // Bytes behind the end of the stream stay untaken, and DecodeHeldBody turns them into
          // Error.
          ended_ = true;
          return Status::End;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
          // Output the decoder holds back is put out first: how much of a cut stream
          // it gives must not depend on the room of the calls before.
          if (BrotliDecoderHasMoreOutput(state_)) continue;
          return Status::More;
        // The continue goes back to the while condition, so spent room ends the loop with Full.
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
          continue;
        default:
          return Status::Error;
      }
    }
    return Status::Full;
  }

 private:
  BrotliDecoderState* state_;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<BodyDecoder> MakeBodyDecoder(ContentCoding coding) {
  switch (coding) {
    case ContentCoding::Gzip:
      return std::make_unique<ZlibDecoder>(true);
    case ContentCoding::Deflate:
      return std::make_unique<ZlibDecoder>(false);
    case ContentCoding::Brotli:
      return std::make_unique<BrotliBodyDecoder>();
    case ContentCoding::None:
    case ContentCoding::Unknown:
      break;
  }
  return nullptr;
}

uint64_t DecodedBodyLimit() {
  // A limit of zero or less counts as no limit.
  const long long limit = EngineLimitValue(CL_ENGINE_MAX_FILESIZE);
  return limit > 0 ? static_cast<uint64_t>(limit) : UINT64_MAX;
}

// The record must have a decoder, and the header must be held in full, or the unsigned subtraction
// for held would wrap.
BodyDecoder::Status DecodeHeldBody(RawData* pRawData, std::string* out, size_t room) {
  const uint8_t* body = pRawData->pBuffer + pRawData->dwHeaderLength;
  const uint32_t held = pRawData->dwBytesStored - pRawData->dwHeaderLength;
  // The caller's string may already hold text, so only its growth is counted as decoded.
  const size_t before = out->size();
  size_t taken = 0;
  Status status = pRawData->pDecoder->Decode(body + pRawData->dwBodyTaken,
                                             held - pRawData->dwBodyTaken, &taken, out, room);
  pRawData->dwBodyTaken += static_cast<uint32_t>(taken);
  pRawData->qwDecodedBytes += out->size() - before;
  // With 1000 bytes held and a stream that ends after 990, this gives Error. It also catches bytes
  // of a later chunk, since an ended decoder repeats End and takes nothing.
  if (status == Status::End && pRawData->dwBodyTaken < held) status = Status::Error;
  return status;
}

void ScanBodyAsItIs(RawData* pRawData) {
  pRawData->eContentCoding = ContentCoding::Unknown;
  pRawData->pDecoder.reset();
  pRawData->dwBodyTaken = 0;
  pRawData->qwDecodedBytes = 0;
  pRawData->szDecodedStart.clear();
}
