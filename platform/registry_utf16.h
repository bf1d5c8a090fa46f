// UTF-16LE, the encoding of regedit's export files and of their hex(1), hex(2) and
// hex(7) data, converted to and from the UTF-8 the store keeps. Bytes that are not
// UTF-8 travel as lone surrogates U+DC80..U+DCFF, so every byte string round-trips.
#pragma once

#include <string>
#include <string_view>

namespace platform::registry {

std::string Utf16LeToUtf8(std::string_view utf16);
std::string Utf8ToUtf16Le(std::string_view utf8);

}  // namespace platform::registry
