/*
 * Converts between UTF-8 and UTF-16LE so that UTF-8 input comes back byte for byte, even where it
 * is invalid. DecodeUtf8 turns each invalid byte into a lone low surrogate, Utf8ToUtf16Le stores
 * it as one unit, and AppendUtf8 turns it back into the byte. The other direction is lossy: other
 * unpaired surrogates become U+FFFD.
 */
#include "platform/registry_utf16.h"

#include <cstdint>

namespace platform::registry {

namespace {

constexpr uint32_t kReplacement = 0xFFFD;
constexpr uint32_t kEscapeBase = 0xDC00;  // U+DC80..U+DCFF carry the bytes 0x80..0xFF

void AppendUtf8(std::string& out, uint32_t code) {
  // Must come before the surrogate test, whose range includes the escapes.
  if (code >= kEscapeBase + 0x80 && code <= kEscapeBase + 0xFF) {
    out += static_cast<char>(code - kEscapeBase);
  } else if (code >= 0xD800 && code <= 0xDFFF) {
    AppendUtf8(out, kReplacement);
  } else if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    // U+20AC, for example, becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

void AppendUnit(std::string& out, uint32_t unit) {
  out += static_cast<char>(unit & 0xFF);
  out += static_cast<char>(unit >> 8);
}

// Decodes one UTF-8 sequence at text[i], advancing i; an invalid byte yields its
// escape code and advances by one.
uint32_t DecodeUtf8(std::string_view text, size_t& i) {
  // The cast keeps bytes from 0x80 up from turning negative where char is signed.
  const auto byte = [&](size_t at) { return static_cast<uint8_t>(text[at]); };
  const uint8_t lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  size_t length = 0;
  uint32_t code = 0;
  // The smallest code that needs this length. C0 80 decodes to 0, below 0x80, so it is rejected as
  // overlong.
  uint32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07, minimum = 0x10000;
  }
  // length is still 0 for a stray continuation byte or a lead from 0xF8 up. The size test guards
  // the reads below.
  bool valid = length != 0 && i + length <= text.size();
  for (size_t k = 1; valid && k < length; ++k) {
    valid = (byte(i + k) & 0xC0) == 0x80;
    code = code << 6 | (byte(i + k) & 0x3F);
  }
  if (!valid || code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    // Only the lead is consumed; the bytes after it are tried afresh as leads.
    ++i;
    return kEscapeBase + lead;
  }
  i += length;
  return code;
}

}  // namespace

std::string Utf16LeToUtf8(std::string_view utf16) {
  std::string out;
  out.reserve(utf16.size() / 2);
  const auto unit = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(utf16[at])) |
           static_cast<uint32_t>(static_cast<uint8_t>(utf16[at + 1])) << 8;
  };
  // An odd last byte is left out.
  for (size_t i = 0; i + 1 < utf16.size(); i += 2) {
    uint32_t code = unit(i);
    if (code >= 0xD800 && code <= 0xDBFF && i + 3 < utf16.size()) {
      uint32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    AppendUtf8(out, code);
  }
  return out;
}

std::string Utf8ToUtf16Le(std::string_view utf8) {
  std::string out;
  // Enough for any input, as no UTF-8 byte yields more than two bytes of output.
  out.reserve(utf8.size() * 2);
  for (size_t i = 0; i < utf8.size();) {
    uint32_t code = DecodeUtf8(utf8, i);
    if (code >= 0x10000) {
      code -= 0x10000;
      // The reverse split: 0x1F600 less 0x10000 is 0xF600, giving D83D and DE00.
      AppendUnit(out, 0xD800 + (code >> 10));
      AppendUnit(out, 0xDC00 + (code & 0x3FF));
    } else {
      AppendUnit(out, code);
    }
  }
  return out;
}

}  // namespace platform::registry
