// Registry helpers shared by the filter and the setup program. Every call works
// under HKEY_LOCAL_MACHINE and opens and closes the key anew.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/registry_store.h"

// Reads a value's data as text into dest (capacity bytes). dest is emptied first;
// data longer than capacity is cut to capacity - 1 characters. A value of more than
// 256 bytes, a missing key or value, a null dest or capacity 0 give false.
bool ReadRegistryString(const char* key, const char* name, char* dest, size_t capacity);
// Reads the first four bytes of a value's data (at most 256 bytes) as a number.
bool ReadRegistryDword(const char* key, const char* name, uint32_t* out);
// Writes REG_SZ (text and its NUL) or REG_DWORD, creating the key.
bool WriteRegistryString(const char* key, const char* name, const char* text);
bool WriteRegistryDword(const char* key, const char* name, uint32_t number);
// Deletes subkey (with everything below it) of parent; false when the parent
// cannot be opened or the deletion fails.
bool DeleteRegistryKey(const char* parent, const char* subkey);

// Readers that check a value's type and size, for one key of a hive read once (see
// platform::registry::ReadStore). A value of another type, or with more data than the
// reader takes, is reported rather than read as if it were right.
enum class ValueRead {
  kRead,
  kAbsent,     // no key or no such value
  kWrongType,  // stored with another type (a number written as text reads as REG_SZ)
  kTooLong,    // REG_SZ data of more than kRegistryTextLimit bytes (its NUL included)
};
// The most data a text reader takes: 255 characters and the NUL.
inline constexpr size_t kRegistryTextLimit = 256;
// A REG_SZ value of at most kRegistryTextLimit bytes; key may be null (no key).
ValueRead ReadTextValue(const platform::registry::Key* key, std::string_view name,
                        std::string* text);
// A REG_DWORD value of exactly four bytes; key may be null (no key).
ValueRead ReadDwordValue(const platform::registry::Key* key, std::string_view name,
                         uint32_t* number);
// "REG_SZ", "REG_DWORD", ... for a type number ("REG_0x..." for others).
std::string RegistryTypeName(uint32_t type);
