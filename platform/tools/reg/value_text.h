// Value types and data as reg shows and reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/registry_store.h"

// "REG_SZ", "REG_DWORD", ...; "REG_0x1f" for a type without a name.
std::string TypeName(uint32_t type);
// The type named by a name of TypeName, letter case ignored.
std::optional<uint32_t> TypeFromName(const std::string& name);
// The data as reg query shows it: text, 0x-prefixed numbers, hex digits for the rest.
std::string DataText(const platform::registry::Value& value);
// A REG_DWORD given as decimal or 0x-prefixed hexadecimal, 0 to 4294967295.
std::optional<uint32_t> ParseDwordText(const std::string& text);
