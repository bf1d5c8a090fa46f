// Texts from outside (URLs after percent-decoding, server variables, virus names) as
// they may stand inside one line of a log or statistics file.
#pragma once

#include <string>
#include <string_view>

// The text with every control character (below 0x20, and 0x7F) written as %XX, so that
// no line break or other control character from outside splits a line or forges one;
// so too every character of alsoEscaped (a separator of the line's fields).
std::string EscapeControlCharacters(std::string_view text, std::string_view alsoEscaped = {});
