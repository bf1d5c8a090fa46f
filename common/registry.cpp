#include "common/registry.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/registry_store.h"

namespace reg = platform::registry;

namespace {

// The largest value data a reader queries.
constexpr size_t kQueryBufferSize = 256;

}  // namespace

bool ReadRegistryString(const char* key, const char* name, char* dest, size_t capacity) {
  if (dest == nullptr || capacity == 0) return false;
  dest[0] = '\0';
  if (key == nullptr || name == nullptr) return false;
  auto value = reg::QueryValue(key, name);
  if (!value || value->data.size() > kQueryBufferSize) return false;
  std::string text = value->AsText();
  size_t length = std::min(text.size(), capacity - 1);
  std::memcpy(dest, text.data(), length);
  dest[length] = '\0';
  return true;
}

bool ReadRegistryDword(const char* key, const char* name, uint32_t* out) {
  if (out == nullptr || key == nullptr || name == nullptr) return false;
  auto value = reg::QueryValue(key, name);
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
  if (parent == nullptr || subkey == nullptr || subkey[0] == '\0') return false;
  if (!reg::KeyExists(parent)) return false;
  std::string path = parent;
  if (!path.empty() && path.back() != '\\') path += '\\';
  path += subkey;
  return reg::DeleteKeyTree(path) == 0;
}
