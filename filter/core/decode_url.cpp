/*
 * Decodes in one pass over the same buffer: each step reads one or three bytes and writes one, so
 * the write position never overtakes the read position.
 */
#include "filter/core/decode_url.h"

#include "platform/hex_digit.h"

void DecodeURL(char* text) {
  if (text == nullptr) return;
  char* out = text;
  for (const char* in = text; *in != '\0'; ++out) {
    int high = in[0] == '%' ? HexDigit(in[1]) : -1;
    // The second digit is read only after the first proved to be one, so a text ending in "%" or
    // "%4" is not read past its NUL.
    int low = high >= 0 ? HexDigit(in[2]) : -1;
    if (low >= 0) {
      *out = static_cast<char>(high * 16 + low);
      in += 3;
    } else {
      *out = *in++;
    }
  }
  *out = '\0';
}

std::string DecodedURL(std::string_view url) {
  std::string decoded(url.substr(0, url.find('\0')));
  DecodeURL(decoded.data());
  // "a%00b" decodes to three bytes with a NUL in the middle; the length up to it leaves "a".
  decoded.resize(std::char_traits<char>::length(decoded.c_str()));
  return decoded;
}
