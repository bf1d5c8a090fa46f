/*
 * Decodes a whole coded body in memory with zlib, brotli or zstd. DecodeReferenceStack peels
 * layered codings from the last applied to the first, handing each result to DecodeReference,
 * which picks the decoder for one coding. The decoders share one pattern: output goes through a
 * fixed block into a growing string, and the size is tested after each block, so memory stays near
 * the limit however far the data would expand. Input that ends early yields what was decoded so
 * far, while malformed input yields nullopt.
 */
#include "fuzz/reference_decoding.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <memory>

namespace {

constexpr size_t kBlock = 1 << 16;

// The first limit bytes of out, which holds more.
std::optional<std::string> Beyond(std::string out, size_t limit, bool* beyond) {
  // Callers come here only once out.size() > limit, so the resize cuts and never pads. Content of
  // exactly limit bytes is not reported as beyond.
  out.resize(limit);
  *beyond = true;
  return out;
}

std::optional<std::string> Inflate(int windowBits, bool members, std::string_view coded,
                                   size_t limit, bool* beyond) {
  z_stream stream{};
  if (inflateInit2(&stream, windowBits) != Z_OK) return std::nullopt;
  // Releases zlib's state on every return below; it is set up only after inflateInit2 has
  // succeeded.
  std::unique_ptr<z_stream, int (*)(z_stream*)> end(&stream, &inflateEnd);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
  stream.avail_in = static_cast<uInt>(coded.size());
  std::string out;
  auto block = std::make_unique<Bytef[]>(kBlock);
  for (;;) {
    stream.next_out = block.get();
    stream.avail_out = kBlock;
    const int result = inflate(&stream, Z_NO_FLUSH);
    out.append(reinterpret_cast<const char*>(block.get()), kBlock - stream.avail_out);
    if (out.size() > limit) return Beyond(std::move(out), limit, beyond);
    if (result == Z_STREAM_END) {
      if (stream.avail_in == 0) return out;
      // inflateReset keeps next_in and avail_in, so the next round starts at the first byte of the
      // following member, and out goes on growing across members.
      if (!members || inflateReset(&stream) != Z_OK) return std::nullopt;
      continue;
    }
    // Z_BUF_ERROR only means that no progress was possible. If cut-short data fills a block
    // exactly, the next call has no input left and returns it with avail_out still 65536, which
    // ends the loop below.
    if (result != Z_OK && result != Z_BUF_ERROR) return std::nullopt;
    if (stream.avail_out > 0) return out;  // every byte taken: cut short
  }
}

std::optional<std::string> DecodeBrotli(std::string_view coded, size_t limit, bool* beyond) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  size_t availableIn = coded.size();
  const auto* nextIn = reinterpret_cast<const uint8_t*>(coded.data());
  std::string out;
  auto block = std::make_unique<uint8_t[]>(kBlock);
  for (;;) {
    size_t availableOut = kBlock;
    uint8_t* nextOut = block.get();
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        state.get(), &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
    out.append(reinterpret_cast<const char*>(block.get()), kBlock - availableOut);
    if (out.size() > limit) return Beyond(std::move(out), limit, beyond);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (availableIn != 0) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // The input may be used up while the decoder still holds output, so that is drained before
        // the body counts as cut short.
        if (BrotliDecoderHasMoreOutput(state.get())) continue;
        return out;  // cut short
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      default:
        return std::nullopt;
    }
  }
}

// Frames one after another; one whose window exceeds 8 MiB is no data a browser takes.
std::optional<std::string> DecodeZstd(std::string_view coded, size_t limit, bool* beyond) {
  std::unique_ptr<ZSTD_DStream, size_t (*)(ZSTD_DStream*)> stream(ZSTD_createDStream(),
                                                                  &ZSTD_freeDStream);
  // The parameter is a base-2 logarithm: 2^23 bytes is 8 MiB.
  if (!stream || ZSTD_isError(ZSTD_DCtx_setParameter(stream.get(), ZSTD_d_windowLogMax, 23))) {
    return std::nullopt;
  }
  ZSTD_inBuffer input{coded.data(), coded.size(), 0};
  std::string out;
  auto block = std::make_unique<char[]>(kBlock);
  for (;;) {
    ZSTD_outBuffer output{block.get(), kBlock, 0};
    const size_t before = input.pos;
    const size_t result = ZSTD_decompressStream(stream.get(), &output, &input);
    if (ZSTD_isError(result)) return std::nullopt;
    out.append(block.get(), output.pos);
    if (out.size() > limit) return Beyond(std::move(out), limit, beyond);
    // A full block may leave output inside the decoder, so it is called again even when the input
    // is used up.
    if (output.pos == kBlock) continue;
    if (input.pos == input.size) return out;  // whole, or cut short
    // A round that neither reads nor writes would repeat forever.
    if (input.pos == before && output.pos == 0) return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> DecodeReference(ReferenceCoding coding, std::string_view coded,
                                           size_t limit, bool* beyond) {
  bool ignored = false;
  if (beyond == nullptr) beyond = &ignored;
  *beyond = false;
  switch (coding) {
    case ReferenceCoding::Gzip:
      // zlib reads the format from windowBits: 15 is the largest window with a zlib wrapper,
      // adding 16 expects a gzip wrapper, and a negative value means raw deflate.
      return Inflate(15 + 16, true, coded, limit, beyond);
    case ReferenceCoding::Zlib:
      return Inflate(15, false, coded, limit, beyond);
    case ReferenceCoding::RawDeflate:
      return Inflate(-15, false, coded, limit, beyond);
    case ReferenceCoding::Brotli:
      return DecodeBrotli(coded, limit, beyond);
    case ReferenceCoding::Zstd:
      return DecodeZstd(coded, limit, beyond);
  }
  return std::nullopt;
}

std::optional<std::string> DecodeReferenceStack(const std::vector<ReferenceCoding>& applied,
                                                std::string_view coded, size_t limit,
                                                bool* beyond) {
  bool ignored = false;
  if (beyond == nullptr) beyond = &ignored;
  *beyond = false;
  std::string data(coded);
  for (size_t i = applied.size(); i-- > 0;) {
    bool more = false;
    // With {Gzip, Brotli} and limit 1000, Brotli is undone first, up to 4000 bytes, then Gzip up
    // to 1000. A cut at either layer sets *beyond.
    const size_t bound = i == 0 ? limit : 4 * limit;
    std::optional<std::string> decoded = DecodeReference(applied[i], data, bound, &more);
    if (!decoded) return std::nullopt;
    *beyond = *beyond || more;
    data = std::move(*decoded);
  }
  return data;
}
