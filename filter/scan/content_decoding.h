// The content codings the filter decodes (gzip and deflate with zlib, br with brotli, zstd
// with zstd), alone or up to kMaxContentCodings upon each other, so that a coded body is
// classified and scanned as what it holds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "filter/core/body_decoder.h"
#include "filter/core/raw_data.h"

// The coding a Content-Encoding name stands for, in any letter case: None for "identity",
// Unknown for a name of no coding the filter decodes.
ContentCoding ContentCodingNamed(std::string_view name);

// The most bytes a decoded body may have under MaxSizeForScanning (the settings in force
// without an argument): the engine's file-size limit, beyond which it would not look at
// them. More is a body the filter cannot scan (a decompression bomb ends there too).
uint64_t DecodedBodyLimit(uint32_t maxSizeForScanning);
uint64_t DecodedBodyLimit();

// A decoder for coding; null for None and for a coding the filter does not decode.
std::unique_ptr<BodyDecoder> MakeBodyDecoder(ContentCoding coding);
// A decoder that undoes the codings in the reverse of the order they were applied; null
// when there are none or they cannot be decoded (bUndecodable). What an inner coding
// puts out is bound like a decoded body (limit), twice over (Bound beyond it): a stack of
// codings costs no more than a body of that size.
std::unique_ptr<BodyDecoder> MakeBodyDecoder(const ContentCodings& codings,
                                             uint64_t limit = DecodedBodyLimit());

// Feeds the body bytes in the buffer that the record's decoder has not taken yet, putting
// out at most room decoded bytes into *out (dwBodyTaken and qwDecodedBytes move on). End
// with body bytes left behind reads as Error: they are not what the coding says.
BodyDecoder::Status DecodeHeldBody(RawData* pRawData, std::string* out, size_t room);
// The same for length body bytes at in that follow those the decoder has taken.
BodyDecoder::Status DecodeBodyBytes(RawData* pRawData, const uint8_t* in, uint32_t length,
                                    std::string* out, size_t room);

// Gives decoding up: the body is classified no more and scanned as it is, from its first
// byte (the decoder and what it put out are dropped).
void ScanBodyAsItIs(RawData* pRawData);
