/*
 * Returns text without control characters as a plain copy, and otherwise rebuilds it with three
 * characters for each control byte.
 */
#include "filter/core/escape_text.h"

#include <algorithm>

namespace {

bool IsControl(char c) {
  // Where char is signed, bytes from 0x80 up would be negative and pass as below 0x20.
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

}  // namespace

std::string EscapeControlCharacters(std::string_view text) {
  if (std::none_of(text.begin(), text.end(), IsControl)) return std::string(text);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(text.size() + 16);
  for (char c : text) {
    if (!IsControl(c)) {
      escaped += c;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    escaped += '%';
    // A line feed, 0x0A, splits into 0 and 10 and becomes "%0A".
    escaped += kHex[byte >> 4];
    escaped += kHex[byte & 0x0F];
  }
  return escaped;
}
