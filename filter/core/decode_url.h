// Percent-decoding of URL texts.
#pragma once

// Percent-decodes text in place: each "%" with two hexadecimal digits becomes the byte
// they name; any other "%" stays as it is.
void DecodeURL(char* text);
