#include "platform/registry_hive.h"

#include <algorithm>

namespace platform::registry {

namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// True when path is ancestor itself or lies below it (both normalized).
bool IsSameOrBelow(std::string_view path, std::string_view ancestor) {
  if (ancestor.empty()) return true;
  if (path.size() < ancestor.size()) return false;
  if (!NamesEqual(path.substr(0, ancestor.size()), ancestor)) return false;
  return path.size() == ancestor.size() || path[ancestor.size()] == '\\';
}

std::string_view ParentOf(std::string_view path) {
  size_t slash = path.rfind('\\');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

Key& EnsureNormalizedKey(Hive& hive, std::string_view path) {
  if (auto index = FindKeyIndex(hive, path)) return hive.keys[*index];
  std::string_view parent = ParentOf(path);
  std::string spelled(path);
  size_t position = hive.keys.size();
  if (!parent.empty()) {
    // The parent's spelling is kept, so that all children read the same.
    const std::string parentPath = EnsureNormalizedKey(hive, parent).path;
    spelled = parentPath + std::string(path.substr(parent.size()));
    for (size_t i = 0; i < hive.keys.size(); ++i) {
      if (IsSameOrBelow(hive.keys[i].path, parentPath)) position = i + 1;
    }
  }
  auto inserted = hive.keys.insert(hive.keys.begin() + static_cast<std::ptrdiff_t>(position),
                                   Key{std::move(spelled), {}});
  return *inserted;
}

}  // namespace

Value Value::Text(std::string name, std::string_view text) {
  Value value{std::move(name), REG_SZ, {text.begin(), text.end()}};
  value.data.push_back(0);
  return value;
}

Value Value::Dword(std::string name, uint32_t number) {
  Value value{std::move(name), REG_DWORD, {}};
  for (int shift = 0; shift < 32; shift += 8) {
    value.data.push_back(static_cast<uint8_t>(number >> shift));
  }
  return value;
}

std::string Value::AsText() const {
  auto end = std::find(data.begin(), data.end(), 0);
  return std::string(data.begin(), end);
}

uint32_t Value::AsDword() const {
  if (data.size() < 4) return 0;
  return static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
         static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
}

std::string NormalizeKeyPath(std::string_view key) {
  std::string path;
  size_t start = 0;
  while (start <= key.size()) {
    size_t end = key.find('\\', start);
    if (end == std::string_view::npos) end = key.size();
    if (end > start) {
      if (!path.empty()) path += '\\';
      path.append(key.substr(start, end - start));
    }
    start = end + 1;
  }
  return path;
}

bool NamesEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerAscii(x) == LowerAscii(y);
         });
}

std::optional<size_t> FindKeyIndex(const Hive& hive, std::string_view path) {
  for (size_t i = 0; i < hive.keys.size(); ++i) {
    if (NamesEqual(hive.keys[i].path, path)) return i;
  }
  return std::nullopt;
}

const Key* FindKey(const Hive& hive, std::string_view key) {
  auto index = FindKeyIndex(hive, NormalizeKeyPath(key));
  return index ? &hive.keys[*index] : nullptr;
}

Hive SubTree(const Hive& hive, std::string_view key) {
  const std::string path = NormalizeKeyPath(key);
  Hive tree;
  for (const Key& each : hive.keys) {
    if (IsSameOrBelow(each.path, path)) tree.keys.push_back(each);
  }
  return tree;
}

std::vector<std::string> SubKeyNames(const Hive& hive, std::string_view key) {
  const std::string parent = NormalizeKeyPath(key);
  std::vector<std::string> names;
  for (const Key& each : hive.keys) {
    std::string_view path = each.path;
    if (NamesEqual(ParentOf(path), parent)) {
      size_t slash = path.rfind('\\');
      names.emplace_back(slash == std::string_view::npos ? path : path.substr(slash + 1));
    }
  }
  return names;
}

Key& EnsureKey(Hive& hive, std::string_view path) {
  return EnsureNormalizedKey(hive, NormalizeKeyPath(path));
}

void PutValue(Key& key, const Value& value) {
  for (Value& existing : key.values) {
    if (NamesEqual(existing.name, value.name)) {
      existing.type = value.type;
      existing.data = value.data;
      return;
    }
  }
  key.values.push_back(value);
}

bool RemoveValue(Key& key, std::string_view name) {
  auto found = std::find_if(key.values.begin(), key.values.end(),
                            [&](const Value& value) { return NamesEqual(value.name, name); });
  if (found == key.values.end()) return false;
  key.values.erase(found);
  return true;
}

size_t RemoveTree(Hive& hive, std::string_view path) {
  const std::string normalized = NormalizeKeyPath(path);
  if (normalized.empty()) return 0;
  return std::erase_if(hive.keys,
                       [&](const Key& key) { return IsSameOrBelow(key.path, normalized); });
}

void ApplyChanges(Hive& hive, const std::vector<Change>& changes) {
  for (const Change& change : changes) {
    switch (change.kind) {
      case Change::Kind::kCreateKey:
        if (!NormalizeKeyPath(change.key).empty()) EnsureKey(hive, change.key);
        break;
      case Change::Kind::kDeleteKey:
        RemoveTree(hive, change.key);
        break;
      case Change::Kind::kSetValue:
        if (!NormalizeKeyPath(change.key).empty())
          PutValue(EnsureKey(hive, change.key), change.value);
        break;
      case Change::Kind::kDeleteValue:
        if (auto index = FindKeyIndex(hive, NormalizeKeyPath(change.key))) {
          RemoveValue(hive.keys[*index], change.value.name);
        }
        break;
    }
  }
}

}  // namespace platform::registry
