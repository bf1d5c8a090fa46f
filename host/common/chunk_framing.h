// Chunked transfer coding as the host's programs write it: webproxy towards origins
// and clients, icapd in its encapsulated bodies.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The end of a chunked body, without trailer fields.
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// Appends the size line of a chunk of cb bytes.
void AppendChunkSize(std::string& out, size_t cb);
// Appends piece as one chunk: its size line, itself, CRLF. Nothing for an empty
// piece, whose chunk would read as the body's end.
void AppendChunk(std::string& out, std::string_view piece);
