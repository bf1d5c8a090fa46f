// Percent-decoding of URL texts.
#pragma once

#include <string>
#include <string_view>

// Percent-decodes text in place: each "%" with two hexadecimal digits becomes the byte
// they name; any other "%" stays as it is.
void DecodeURL(char* text);
// The URL as pages and the statistics show it: percent-decoded as DecodeURL does, and
// ending at the first NUL (one that was there or one that %00 made).
std::string DecodedURL(std::string_view url);
