// Decoders of whole bodies, written apart from the filter's, for the checks of the fuzz
// targets: what a client's decoder makes of a coded body.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class ReferenceCoding { Gzip, Zlib, RawDeflate, Brotli, Zstd };

inline constexpr ReferenceCoding kReferenceCodings[] = {
    ReferenceCoding::Gzip, ReferenceCoding::Zlib, ReferenceCoding::RawDeflate,
    ReferenceCoding::Brotli, ReferenceCoding::Zstd};

// The content of coded: data of that coding, or the start of such data (a body cut short
// decodes to what its bytes hold). Nothing when the bytes are no such data or when bytes
// follow its end (for gzip and zstd: unless they are further members or frames). At most
// limit bytes: *beyond (when given) says whether it holds more.
std::optional<std::string> DecodeReference(ReferenceCoding coding, std::string_view coded,
                                           size_t limit, bool* beyond = nullptr);

// The same for codings applied one upon the other, in the order given (the last one is
// undone first); what an inner layer gets is bound by four times limit.
std::optional<std::string> DecodeReferenceStack(const std::vector<ReferenceCoding>& applied,
                                                std::string_view coded, size_t limit,
                                                bool* beyond = nullptr);
