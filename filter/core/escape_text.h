// Texts from outside (URLs after percent-decoding, server variables, virus names) as
// they may stand inside one line of a log or statistics file.
#pragma once

#include <string>
#include <string_view>

// The text with every control character (below 0x20, and 0x7F) written as %XX, so that
// no line break or other control character from outside splits a line or forges one;
// so too every character of alsoEscaped (a separator of the line's fields).
std::string EscapeControlCharacters(std::string_view text, std::string_view alsoEscaped = {});
// A virus name that a service sent (clamd, Redis), as the filter keeps it: every byte
// but the printable ASCII ones, and the blank and "%", written as %XX, so that it is one
// word of the cache file and one field of a line; cut to the 1023 bytes a name has.
std::string VirusNameFromOutside(std::string_view name);
