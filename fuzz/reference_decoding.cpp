/*
 * Decodes a coded body held in memory, using zlib for three of the codings and the Brotli library
 * for the fourth. DecodeReference picks the decoder. Both decoders loop over a 64 KiB output
 * block, append what each call produced and then check the limit. Input that ends early still
 * returns its content, while malformed data returns nothing.
 */
#include "fuzz/reference_decoding.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <cstdint>
#include <memory>

namespace {

constexpr size_t kBlock = 1 << 16;

std::optional<std::string> Inflate(int windowBits, bool members, std::string_view coded,
                                   size_t limit) {
  z_stream stream{};
  if (inflateInit2(&stream, windowBits) != Z_OK) return std::nullopt;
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
    // Checked after the append, so out can pass limit by up to one block before the refusal.
    if (out.size() > limit) return std::nullopt;
    if (result == Z_STREAM_END) {
      if (stream.avail_in == 0) return out;
      // inflateReset leaves next_in and avail_in alone, so the loop carries on at the next
      // member's header.
      if (!members || inflateReset(&stream) != Z_OK) return std::nullopt;
      continue;
    }
    // Z_BUF_ERROR only means no progress was possible, for example when the last call used up the
    // input and exactly filled the block.
    if (result != Z_OK && result != Z_BUF_ERROR) return std::nullopt;
    // A full block may hide pending output, so only leftover room proves the input ran out.
    if (stream.avail_out > 0) return out;  // every byte taken: cut short
  }
}

std::optional<std::string> DecodeBrotli(std::string_view coded, size_t limit) {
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
    if (out.size() > limit) return std::nullopt;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (availableIn != 0) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (BrotliDecoderHasMoreOutput(state.get())) continue;
        return out;  // cut short
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      default:
        return std::nullopt;
    }
  }
}

}  // namespace

std::optional<std::string> DecodeReference(ReferenceCoding coding, std::string_view coded,
                                           size_t limit) {
  switch (coding) {
    case ReferenceCoding::Gzip:
      // 15 is the largest window; adding 16 expects a gzip wrapper, and a negative value expects
      // raw deflate without header or checksum.
      return Inflate(15 + 16, true, coded, limit);
    case ReferenceCoding::Zlib:
      return Inflate(15, false, coded, limit);
    case ReferenceCoding::RawDeflate:
      return Inflate(-15, false, coded, limit);
    case ReferenceCoding::Brotli:
      return DecodeBrotli(coded, limit);
  }
  return std::nullopt;
}
