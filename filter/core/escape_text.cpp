/*
 * Rewrites text byte by byte, replacing what may not stand in a line with "%" and two upper-case
 * hex digits. One function escapes a few characters and keeps any length; the other lets only
 * plain ASCII through and bounds the result.
 */
#include "filter/core/escape_text.h"

#include <algorithm>

std::string EscapeControlCharacters(std::string_view text, std::string_view alsoEscaped) {
  const auto escaped = [alsoEscaped](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20; as
    // unsigned they pass unchanged.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F || alsoEscaped.find(c) != std::string_view::npos;
  };
  if (std::none_of(text.begin(), text.end(), escaped)) return std::string(text);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // An escape adds two bytes, so up to eight of them fit without a reallocation.
  out.reserve(text.size() + 16);
  for (char c : text) {
    if (!escaped(c)) {
      out += c;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  }
  return out;
}

std::string VirusNameFromOutside(std::string_view name) {
  constexpr size_t kLongestName = 1023;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = byte > 0x20 && byte < 0x7F && c != '%';
    // Tested before anything is appended, so an escape is never cut in half: with 1021 bytes
    // written, a blank would need 1024 and ends the name there.
    if (out.size() + (plain ? 1 : 3) > kLongestName) break;
    if (plain) {
      out += c;
      continue;
    }
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  }
  return out;
}
