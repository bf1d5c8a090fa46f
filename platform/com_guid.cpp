/*
 * Converts GUIDs to and from a fixed 38-character text. GuidToString writes it. GuidFromString
 * checks length, braces and dashes first, then reads the digits at fixed positions through
 * ReadHex; CLSIDFromString puts result codes around that parse.
 */
#include "platform/com_guid.h"

#include <cstdio>

#include "platform/hex_digit.h"

namespace {

// Reads count hex digits at text[pos]; false when one is not a hex digit.
bool ReadHex(std::string_view text, size_t pos, size_t count, uint32_t* pValue) {
  uint32_t value = 0;
  for (size_t i = 0; i < count; ++i) {
    const int digit = HexDigit(text[pos + i]);
    if (digit < 0) return false;
    // Each digit moves the earlier ones up four bits: "1F" gives 1, then 16 + 15 = 31. Eight
    // digits just fill the 32 bits, so a larger count would lose the first ones.
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  *pValue = value;
  return true;
}

}  // namespace

std::string GuidToString(const GUID& guid) {
  char text[39];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2],
                guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

bool GuidFromString(std::string_view text, GUID* pGuid) {
  if (pGuid == nullptr || text.size() != 38 || text.front() != '{' || text.back() != '}') {
    return false;
  }
  if (text[9] != '-' || text[14] != '-' || text[19] != '-' || text[24] != '-') return false;
  // Filled first and copied out only at the end, so a bad digit leaves *pGuid unchanged.
  GUID guid{};
  uint32_t value = 0;
  if (!ReadHex(text, 1, 8, &guid.Data1)) return false;
  if (!ReadHex(text, 10, 4, &value)) return false;
  guid.Data2 = static_cast<uint16_t>(value);
  if (!ReadHex(text, 15, 4, &value)) return false;
  guid.Data3 = static_cast<uint16_t>(value);
  // The positions step over the dash at 24: 22 and 23 hold the second byte, 25 and 26 the third.
  constexpr size_t kBytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!ReadHex(text, kBytePos[i], 2, &value)) return false;
    guid.Data4[i] = static_cast<uint8_t>(value);
  }
  *pGuid = guid;
  return true;
}

HRESULT CLSIDFromString(const char* szText, CLSID* pclsid) {
  if (szText == nullptr || pclsid == nullptr) return E_INVALIDARG;
  return GuidFromString(szText, pclsid) ? S_OK : CO_E_CLASSSTRING;
}
