#include "filter/scan/content_decoding.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>

#include "filter/core/settings.h"
#include "filter/scan/engine_options.h"
#include "filter/scan/response_head.h"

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

  bool Complete() const override { return started_ && (gzip_ ? memberEnded_ : ended_); }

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

  bool Complete() const override { return ended_; }

 private:
  BrotliDecoderState* state_;
  bool ended_ = false;
};

// zstd: frames one after another, as the format allows. A frame that needs a window
// larger than 8 MiB is an error, as for browsers: the window is memory held per response.
class ZstdBodyDecoder final : public BodyDecoder {
 public:
  ZstdBodyDecoder() : stream_(ZSTD_createDStream()) {
    if (stream_ != nullptr &&
        ZSTD_isError(ZSTD_DCtx_setParameter(stream_, ZSTD_d_windowLogMax, kWindowLogMax))) {
      ZSTD_freeDStream(stream_);
      stream_ = nullptr;
    }
  }
  ~ZstdBodyDecoder() override {
    if (stream_ != nullptr) ZSTD_freeDStream(stream_);
  }
  ZstdBodyDecoder(const ZstdBodyDecoder&) = delete;
  ZstdBodyDecoder& operator=(const ZstdBodyDecoder&) = delete;

  Status Decode(const uint8_t* in, size_t length, size_t* taken, std::string* out,
                size_t room) override {
    *taken = 0;
    if (stream_ == nullptr) return Status::Error;
    uint8_t block[kBlock];
    while (room > 0) {
      ZSTD_inBuffer input{in + *taken, length - *taken, 0};
      const size_t space = std::min(sizeof block, room);
      ZSTD_outBuffer output{block, space, 0};
      const size_t result = ZSTD_decompressStream(stream_, &output, &input);
      out->append(reinterpret_cast<const char*>(block), output.pos);
      room -= output.pos;
      *taken += input.pos;
      if (ZSTD_isError(result)) return Status::Error;
      // Called without input at the end of a frame, the decoder waits for the next one.
      if (input.pos > 0 || output.pos > 0) frameEnded_ = result == 0;
      if (output.pos == space) continue;  // the room is used up; more may be held
      if (*taken == length) return Status::More;
      // A frame ended with input behind it, the next frame's: go on with it.
      if (input.pos == 0 && output.pos == 0) return Status::Error;
    }
    return Status::Full;
  }

  bool Complete() const override { return frameEnded_; }

 private:
  static constexpr int kWindowLogMax = 23;
  ZSTD_DStream* stream_;
  bool frameEnded_ = false;
};

// Two layers of a stack: outer undoes the coding applied last, inner (itself a stack,
// or one coding) what outer puts out.
class StackedDecoder final : public BodyDecoder {
 public:
  StackedDecoder(std::unique_ptr<BodyDecoder> outer, std::unique_ptr<BodyDecoder> inner,
                 uint64_t bound)
      : outer_(std::move(outer)), inner_(std::move(inner)), bound_(bound) {}

  Status Decode(const uint8_t* in, size_t length, size_t* taken, std::string* out,
                size_t room) override {
    *taken = 0;
    for (;;) {
      // What outer put out goes through inner first.
      if (pendingAt_ < pending_.size() || innerFull_) {
        const size_t before = out->size();
        size_t used = 0;
        const Status status = inner_->Decode(Bytes(pending_) + pendingAt_,
                                             pending_.size() - pendingAt_, &used, out, room);
        pendingAt_ += used;
        room -= out->size() - before;
        innerFull_ = status == Status::Full;
        if (status == Status::Error || status == Status::Bound || status == Status::Full) {
          return status;
        }
        if (status == Status::End) {
          innerEnded_ = true;
          if (pendingAt_ < pending_.size()) return Status::Error;  // bytes behind inner's end
        }
      }
      if (room == 0) return Status::Full;
      if (outerEnded_) return Status::End;
      // Bytes inner has not taken yet (the start of its data) stay before the new ones.
      pending_.erase(0, pendingAt_);
      pendingAt_ = 0;
      const size_t had = pending_.size();
      size_t used = 0;
      const Status status = outer_->Decode(in + *taken, length - *taken, &used, &pending_, kBlock);
      *taken += used;
      const size_t produced = pending_.size() - had;
      outerBytes_ += produced;
      if (status == Status::Error || status == Status::Bound) return status;
      if (outerBytes_ > bound_) return Status::Bound;
      if (innerEnded_ && produced > 0) return Status::Error;  // bytes behind inner's end
      if (status == Status::End) outerEnded_ = true;
      if (produced == 0 && status == Status::More) return Status::More;
    }
  }

  bool Complete() const override {
    return outer_->Complete() && inner_->Complete() && pendingAt_ == pending_.size() && !innerFull_;
  }

 private:
  static const uint8_t* Bytes(const std::string& text) {
    return reinterpret_cast<const uint8_t*>(text.data());
  }

  std::unique_ptr<BodyDecoder> outer_;
  std::unique_ptr<BodyDecoder> inner_;
  uint64_t bound_;
  std::string pending_;  // what outer put out; inner has taken it up to pendingAt_
  size_t pendingAt_ = 0;
  uint64_t outerBytes_ = 0;
  bool innerFull_ = false;  // inner may put out more from what it has taken
  bool innerEnded_ = false;
  bool outerEnded_ = false;
};

std::unique_ptr<BodyDecoder> MakeGzipDecoder() { return std::make_unique<ZlibDecoder>(true); }
std::unique_ptr<BodyDecoder> MakeDeflateDecoder() { return std::make_unique<ZlibDecoder>(false); }
std::unique_ptr<BodyDecoder> MakeBrotliDecoder() { return std::make_unique<BrotliBodyDecoder>(); }
std::unique_ptr<BodyDecoder> MakeZstdDecoder() { return std::make_unique<ZstdBodyDecoder>(); }

// Every content-coding name the filter knows, the coding it stands for and what decodes
// it. Names compare without regard to letter case; "identity" is no coding at all.
struct CodingName {
  std::string_view szName;
  ContentCoding eCoding;
  std::unique_ptr<BodyDecoder> (*pMakeDecoder)();
};
constexpr CodingName kCodingNames[] = {
    {"identity", ContentCoding::None, nullptr},
    {"gzip", ContentCoding::Gzip, MakeGzipDecoder},
    {"x-gzip", ContentCoding::Gzip, MakeGzipDecoder},
    {"deflate", ContentCoding::Deflate, MakeDeflateDecoder},
    {"br", ContentCoding::Brotli, MakeBrotliDecoder},
    {"zstd", ContentCoding::Zstd, MakeZstdDecoder},
};

}  // namespace

ContentCoding ContentCodingNamed(std::string_view name) {
  for (const CodingName& known : kCodingNames) {
    if (FieldNameIs(name, known.szName)) return known.eCoding;
  }
  return ContentCoding::Unknown;
}

std::unique_ptr<BodyDecoder> MakeBodyDecoder(ContentCoding coding) {
  for (const CodingName& known : kCodingNames) {
    if (known.eCoding == coding && known.pMakeDecoder != nullptr) return known.pMakeDecoder();
  }
  return nullptr;
}

std::unique_ptr<BodyDecoder> MakeBodyDecoder(const ContentCodings& codings, uint64_t limit) {
  if (codings.bUndecodable || codings.cApplied == 0) return nullptr;
  const uint64_t bound = limit > UINT64_MAX / 2 ? UINT64_MAX : 2 * limit;
  std::unique_ptr<BodyDecoder> decoder = MakeBodyDecoder(codings.aApplied[0]);
  for (uint8_t i = 1; i < codings.cApplied && decoder != nullptr; ++i) {
    std::unique_ptr<BodyDecoder> outer = MakeBodyDecoder(codings.aApplied[i]);
    if (outer == nullptr) return nullptr;
    decoder = std::make_unique<StackedDecoder>(std::move(outer), std::move(decoder), bound);
  }
  return decoder;
}

uint64_t DecodedBodyLimit(uint32_t maxSizeForScanning) {
  const long long limit = EngineSizeLimit(CL_ENGINE_MAX_FILESIZE, maxSizeForScanning);
  return limit > 0 ? static_cast<uint64_t>(limit) : UINT64_MAX;
}

uint64_t DecodedBodyLimit() { return DecodedBodyLimit(CurrentSettings()->MaxSizeForScanning); }

BodyDecoder::Status DecodeBodyBytes(RawData* pRawData, const uint8_t* in, uint32_t length,
                                    std::string* out, size_t room) {
  const size_t before = out->size();
  size_t taken = 0;
  Status status = pRawData->pDecoder->Decode(in, length, &taken, out, room);
  pRawData->dwBodyTaken += static_cast<uint32_t>(taken);
  pRawData->qwDecodedBytes += out->size() - before;
  if (status == Status::End && taken < length) status = Status::Error;
  return status;
}

BodyDecoder::Status DecodeHeldBody(RawData* pRawData, std::string* out, size_t room) {
  const uint8_t* body = pRawData->pBuffer + pRawData->dwHeaderLength;
  const uint32_t held = pRawData->dwBytesStored - pRawData->dwHeaderLength;
  const uint32_t from = pRawData->dwBodyTaken < held ? pRawData->dwBodyTaken : held;
  return DecodeBodyBytes(pRawData, body + from, held - from, out, room);
}

void ScanBodyAsItIs(RawData* pRawData) {
  pRawData->pDecoder.reset();
  pRawData->bDecodingStopped = false;
  pRawData->dwBodyTaken = 0;
  pRawData->qwDecodedBytes = 0;
  pRawData->szDecodedStart.clear();
}
