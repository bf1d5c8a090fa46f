#include "filter/core/escape_text.h"

#include <algorithm>

std::string EscapeControlCharacters(std::string_view text, std::string_view alsoEscaped) {
  const auto escaped = [alsoEscaped](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F || alsoEscaped.find(c) != std::string_view::npos;
  };
  if (std::none_of(text.begin(), text.end(), escaped)) return std::string(text);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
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
