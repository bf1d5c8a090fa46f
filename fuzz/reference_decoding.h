// Decoders of whole bodies, written apart from the filter's, for the checks of the fuzz
// targets: what a client's decoder makes of a coded body.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

enum class ReferenceCoding { Gzip, Zlib, RawDeflate, Brotli };

inline constexpr ReferenceCoding kReferenceCodings[] = {
    ReferenceCoding::Gzip, ReferenceCoding::Zlib, ReferenceCoding::RawDeflate,
    ReferenceCoding::Brotli};

// The content of coded: data of that coding, or the start of such data (a body cut short
// decodes to what its bytes hold). Nothing when the bytes are no such data, when bytes
// follow its end (for gzip: unless they are further members), or when it decodes to more
// than limit bytes.
std::optional<std::string> DecodeReference(ReferenceCoding coding, std::string_view coded,
                                           size_t limit);
