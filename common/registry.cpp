/*
 * Reads, writes and deletes registry values in two styles. Functions taking a key path go to the
 * store on each call, do not check the value's type and report failure only as false. Those taking
 * a reg::Key search a key the caller already holds, so several values can come from one read of
 * the store, and their result says why a value was refused.
 */
#include "common/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/registry_store.h"

namespace reg = platform::registry;

namespace {

// The largest value data a reader queries.
constexpr size_t kQueryBufferSize = kRegistryTextLimit;

const reg::Value* Find(const reg::Key* key, std::string_view name) {
  return key != nullptr ? reg::FindValue(*key, name) : nullptr;
}

}  // namespace

bool ReadRegistryString(const char* key, const char* name, char* dest, size_t capacity) {
  if (dest == nullptr || capacity == 0) return false;
  dest[0] = '\0';
  if (key == nullptr || name == nullptr) return false;
  auto value = reg::QueryValue(key, name);
  if (!value || value->data.size() > kQueryBufferSize) return false;
  std::string text = value->AsText();
  // One byte stays reserved for the NUL: with capacity 4, "abcdef" becomes "abc" and the call
  // still returns true, so a caller cannot tell that text was cut.
  size_t length = std::min(text.size(), capacity - 1);
  std::memcpy(dest, text.data(), length);
  dest[length] = '\0';
  return true;
}

bool ReadRegistryDword(const char* key, const char* name, uint32_t* out) {
  if (out == nullptr || key == nullptr || name == nullptr) return false;
  auto value = reg::QueryValue(key, name);
  // On failure *out keeps its old value, so a default set beforehand survives.
  if (!value || value->data.size() > kQueryBufferSize) return false;
  *out = value->AsDword();
  return true;
}

bool WriteRegistryString(const char* key, const char* name, const char* text) {
  if (key == nullptr || name == nullptr || text == nullptr) return false;
  return reg::SetValue(key, reg::Value::Text(name, text)) == 0;
}

bool WriteRegistryDword(const char* key, const char* name, uint32_t number) {
  if (key == nullptr || name == nullptr) return false;
  return reg::SetValue(key, reg::Value::Dword(name, number)) == 0;
}

bool DeleteRegistryKey(const char* parent, const char* subkey) {
  // With an empty subkey the path built below would be just the parent and a backslash, not a key
  // beneath it.
  if (parent == nullptr || subkey == nullptr || subkey[0] == '\0') return false;
  if (!reg::KeyExists(parent)) return false;
  std::string path = parent;
  if (!path.empty() && path.back() != '\\') path += '\\';
  path += subkey;
  return reg::DeleteKeyTree(path) == 0;
}

ValueRead ReadTextValue(const reg::Key* key, std::string_view name, std::string* text) {
  const reg::Value* value = Find(key, name);
  if (value == nullptr) return ValueRead::kAbsent;
  if (value->type != reg::REG_SZ) return ValueRead::kWrongType;
  // The type is tested first, so oversized data of another type gives kWrongType, not kTooLong.
  // *text changes only on kRead.
  if (value->data.size() > kRegistryTextLimit) return ValueRead::kTooLong;
  *text = value->AsText();
  return ValueRead::kRead;
}

ValueRead ReadDwordValue(const reg::Key* key, std::string_view name, uint32_t* number) {
  const reg::Value* value = Find(key, name);
  if (value == nullptr) return ValueRead::kAbsent;
  // A REG_DWORD whose data is not four bytes long also counts as kWrongType.
  if (value->type != reg::REG_DWORD || value->data.size() != sizeof(uint32_t)) {
    return ValueRead::kWrongType;
  }
  *number = value->AsDword();
  return ValueRead::kRead;
}

std::string RegistryTypeName(uint32_t type) {
  static constexpr struct {
    uint32_t type;
    const char* name;
  } kNames[] = {{reg::REG_NONE, "REG_NONE"},           {reg::REG_SZ, "REG_SZ"},
                {reg::REG_EXPAND_SZ, "REG_EXPAND_SZ"}, {reg::REG_BINARY, "REG_BINARY"},
                {reg::REG_DWORD, "REG_DWORD"},         {reg::REG_MULTI_SZ, "REG_MULTI_SZ"},
                {reg::REG_QWORD, "REG_QWORD"}};
  for (const auto& each : kNames) {
    if (each.type == type) return each.name;
  }
  // The longest result is "REG_0x" with eight hex digits and the NUL, 15 bytes; type 255 gives
  // "REG_0xff".
  char name[24];
  std::snprintf(name, sizeof name, "REG_0x%x", static_cast<unsigned>(type));
  return name;
}
