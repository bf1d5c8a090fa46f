// Registry helpers shared by the filter and the setup program. Every call works
// under HKEY_LOCAL_MACHINE and opens and closes the key anew.
#pragma once

#include <cstddef>
#include <cstdint>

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
