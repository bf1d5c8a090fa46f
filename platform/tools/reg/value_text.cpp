/*
 * Converts registry types and data between their stored form and the text that reg prints or
 * accepts. One table serves both directions of the type names, so a name that is printed for a
 * known type can also be read back. Data whose size does not fit its type is shown as hex digits,
 * as are types without a format of their own.
 */
#include "value_text.h"

#include <array>
#include <cstdio>
#include <string_view>
#include <utility>

namespace reg = platform::registry;

namespace {

constexpr std::array<std::pair<uint32_t, std::string_view>, 7> kTypeNames = {{
    {reg::REG_NONE, "REG_NONE"},
    {reg::REG_SZ, "REG_SZ"},
    {reg::REG_EXPAND_SZ, "REG_EXPAND_SZ"},
    {reg::REG_BINARY, "REG_BINARY"},
    {reg::REG_DWORD, "REG_DWORD"},
    {reg::REG_MULTI_SZ, "REG_MULTI_SZ"},
    {reg::REG_QWORD, "REG_QWORD"},
}};

// Two digits for each byte, without separators: 0x0A, 0xFF gives "0AFF".
std::string HexDigits(const std::vector<uint8_t>& data) {
  std::string text;
  char pair[3];
  for (uint8_t byte : data) {
    std::snprintf(pair, sizeof pair, "%02X", byte);
    text += pair;
  }
  return text;
}

}  // namespace

std::string TypeName(uint32_t type) {
  for (const auto& [number, name] : kTypeNames) {
    if (number == type) return std::string(name);
  }
  char name[24];
  std::snprintf(name, sizeof name, "REG_0x%x", type);
  return name;
}

std::optional<uint32_t> TypeFromName(const std::string& name) {
  for (const auto& [number, known] : kTypeNames) {
    if (reg::NamesEqual(name, known)) return number;
  }
  return std::nullopt;
}

std::string DataText(const reg::Value& value) {
  char number[24];
  switch (value.type) {
    case reg::REG_SZ:
    case reg::REG_EXPAND_SZ:
      return value.AsText();
    case reg::REG_MULTI_SZ: {
      // The texts joined by "\0", as reg.exe shows them.
      std::string text(value.data.begin(), value.data.end());
      while (!text.empty() && text.back() == '\0') text.pop_back();
      // The trailing terminators are gone by now, so only separators are left to show: the bytes
      // of "a", NUL, "b", NUL, NUL print as a\0b.
      std::string shown;
      for (char c : text) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
      return shown;
    }
    case reg::REG_DWORD:
      // A wrong size leaves the switch for the hex digits at the end, so damaged data is still
      // shown.
      if (value.data.size() != 4) break;
      std::snprintf(number, sizeof number, "0x%x", value.AsDword());
      return number;
    case reg::REG_QWORD: {
      if (value.data.size() != 8) break;
      unsigned long long quad = 0;
      // The data is little-endian, so the last byte goes in first: 01 02 followed by six zero
      // bytes gives 0x201.
      for (size_t i = 8; i-- > 0;) quad = quad << 8 | value.data[i];
      std::snprintf(number, sizeof number, "0x%llx", quad);
      return number;
    }
  }
  return HexDigits(value.data);
}

std::optional<uint32_t> ParseDwordText(const std::string& text) {
  std::string_view digits = text;
  int base = 10;
  // A bare "0x" is too short for the prefix, stays decimal and fails at the "x".
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
    base = 16;
  }
  if (digits.empty()) return std::nullopt;
  uint64_t number = 0;
  for (char c : digits) {
    // 99 is above both bases, so any other character, a sign or blank included, is refused; "a"
    // gives 10, which only base 16 accepts.
    int digit = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : 99;
    if (digit >= base) return std::nullopt;
    number = number * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    // Checked after each digit, so the 64-bit number cannot overflow however long the text is;
    // 4294967296 is the first value refused.
    if (number > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(number);
}
