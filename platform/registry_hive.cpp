/*
 * Searches a flat hive by linear scan, and edits one as a tree whose nodes are found by
 * lower-cased name. The editor normalizes keys only in its constructor and in Apply; its other
 * methods expect paths that NormalizeKeyPath has already cleaned. Edits reach a node through Find,
 * which creates nothing, or Ensure, which makes missing parents. Deletion only marks nodes and
 * empties value slots, so pointers and indexes hold until Take moves the contents out in tree
 * order and resets the editor.
 */
#include "platform/registry_hive.h"

#include <algorithm>

namespace platform::registry {

namespace {

// Bytes outside A-Z pass unchanged, so non-ASCII letters in UTF-8 names match only byte for byte,
// whatever the locale.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lower(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = LowerAscii(c);
  return lower;
}

// True when path is ancestor itself or lies below it (both normalized).
bool IsSameOrBelow(std::string_view path, std::string_view ancestor) {
  if (ancestor.empty()) return true;
  if (path.size() < ancestor.size()) return false;
  if (!NamesEqual(path.substr(0, ancestor.size()), ancestor)) return false;
  // The character after the prefix must be a backslash, or "A\BC" would count as lying below
  // "A\B".
  return path.size() == ancestor.size() || path[ancestor.size()] == '\\';
}

// "A\B\C" gives "A\B"; a top-level name gives the empty path, which stands for the root.
std::string_view ParentOf(std::string_view path) {
  size_t slash = path.rfind('\\');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// Calls each(name) for the names of a normalized path, from the top; stops when each
// returns false.
template <class Each>
void ForEachName(std::string_view path, Each&& each) {
  while (!path.empty()) {
    const size_t slash = path.find('\\');
    if (!each(path.substr(0, slash))) return;
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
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
    // Shifting puts the low byte first on any host: 0x12345678 is stored as 78 56 34 12.
    value.data.push_back(static_cast<uint8_t>(number >> shift));
  }
  return value;
}

std::string Value::AsText() const {
  // Without a NUL the search ends at data.end() and the whole data is the text.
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
  // The bound includes key.size() so that an empty last piece ends the loop normally. Empty pieces
  // are dropped: "\A\\B\" becomes "A\B".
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

// Only the argument is normalized; stored paths are compared as they stand. The result points into
// hive, so the hive must outlive it and its key list must not change meanwhile.
const Key* FindKey(const Hive& hive, std::string_view key) {
  const std::string path = NormalizeKeyPath(key);
  for (const Key& each : hive.keys) {
    if (NamesEqual(each.path, path)) return &each;
  }
  return nullptr;
}

const Value* FindValue(const Key& key, std::string_view name) {
  for (const Value& value : key.values) {
    if (NamesEqual(value.name, name)) return &value;
  }
  return nullptr;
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
    // Only keys with an entry of their own are listed: a hive holding "A\B" but no "A" yields
    // nothing for the root.
    if (NamesEqual(ParentOf(path), parent)) {
      size_t slash = path.rfind('\\');
      names.emplace_back(slash == std::string_view::npos ? path : path.substr(slash + 1));
    }
  }
  return names;
}

// The root node must exist before anything else, as Find and Ensure start at nodes_.front().
HiveEditor::HiveEditor() { nodes_.emplace_back(); }

HiveEditor::HiveEditor(Hive hive) : HiveEditor() {
  for (Key& key : hive.keys) {
    const std::string path = NormalizeKeyPath(key.path);
    // The root is not written out by Take, so values put there would be lost.
    if (path.empty()) continue;
    Node& node = Ensure(path);
    // Keys that differ only in letter case or extra backslashes share a node, and a later value
    // replaces an earlier one of the same name.
    for (const Value& value : key.values) Put(node, value);
  }
}

// An empty path yields the root. The walk stops at the first missing name, before node could be
// dereferenced as null.
HiveEditor::Node* HiveEditor::Find(std::string_view path) {
  Node* node = &nodes_.front();
  ForEachName(path, [&](std::string_view name) {
    auto child = node->childByName.find(Lower(name));
    node = child == node->childByName.end() ? nullptr : child->second;
    return node != nullptr;
  });
  return node;
}

HiveEditor::Node& HiveEditor::Ensure(std::string_view path) {
  Node* node = &nodes_.front();
  ForEachName(path, [&](std::string_view name) {
    // The null placeholder saves a second lookup; it is filled below before anyone else can see
    // it.
    auto [child, bNew] = node->childByName.try_emplace(Lower(name), nullptr);
    if (bNew) {
      // Growing a deque at its end leaves existing elements in place, so the raw Node pointers
      // held in parents and maps stay valid.
      Node& made = nodes_.emplace_back();
      made.parent = node;
      // The prefix comes from the parent node: "software\New" below an existing "SOFTWARE" is
      // stored as "SOFTWARE\New".
      made.path =
          node->parent == nullptr ? std::string(name) : node->path + '\\' + std::string(name);
      node->children.push_back(&made);
      child->second = &made;
    }
    node = child->second;
    return true;
  });
  return *node;
}

void HiveEditor::Put(Node& node, const Value& value) {
  // The size before the append is the index the new value will get. A name deleted earlier is no
  // longer in the map, so setting it again appends it at the end.
  auto [at, bNew] = node.valueByName.try_emplace(Lower(value.name), node.values.size());
  if (bNew) {
    node.values.emplace_back(value);
  } else {
    node.values[at->second]->type = value.type;
    node.values[at->second]->data = value.data;
  }
}

void HiveEditor::CreateKey(std::string_view path) { Ensure(path); }

void HiveEditor::SetValue(std::string_view path, const Value& value) { Put(Ensure(path), value); }

bool HiveEditor::AddValue(std::string_view path, const Value& value) {
  Node& node = Ensure(path);
  // When this returns false the key already existed, since it holds the value, so Ensure has
  // created nothing.
  if (node.valueByName.contains(Lower(value.name))) return false;
  Put(node, value);
  return true;
}

bool HiveEditor::DeleteValue(std::string_view path, std::string_view name) {
  Node* node = Find(path);
  if (node == nullptr) return false;
  auto at = node->valueByName.find(Lower(name));
  if (at == node->valueByName.end()) return false;
  // The slot is emptied, not erased, because erasing would shift the indexes that valueByName
  // keeps for later values.
  node->values[at->second].reset();
  node->valueByName.erase(at);
  return true;
}

bool HiveEditor::DeleteTree(std::string_view path) {
  // The root has no parent to unlink it from, so an empty path is refused.
  Node* node = path.empty() ? nullptr : Find(path);
  // The flag is for Take, since the parent's children list still points here. Creating the key
  // again makes a fresh node after its siblings.
  if (node == nullptr) return false;
  // The subtree stays in memory, out of reach: no name leads to it any more.
  node->bRemoved = true;
  // For a top-level key rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
  node->parent->childByName.erase(Lower(path.substr(path.rfind('\\') + 1)));
  return true;
}

void HiveEditor::Apply(const std::vector<Change>& changes) {
  for (const Change& change : changes) {
    const std::string path = NormalizeKeyPath(change.key);
    if (path.empty()) continue;
    switch (change.kind) {
      case Change::Kind::kCreateKey:
        CreateKey(path);
        break;
      case Change::Kind::kDeleteKey:
        DeleteTree(path);
        break;
      case Change::Kind::kSetValue:
        SetValue(path, change.value);
        break;
      case Change::Kind::kDeleteValue:
        DeleteValue(path, change.value.name);
        break;
    }
  }
}

Hive HiveEditor::Take() {
  Hive hive;
  // Depth first without recursion: a chain of keys may be as deep as the file is long.
  std::vector<Node*> pending;
  const Node& root = nodes_.front();
  // Children are pushed in reverse so that the first one made is popped first: for B then C, C is
  // pushed before B.
  pending.insert(pending.end(), root.children.rbegin(), root.children.rend());
  while (!pending.empty()) {
    Node* node = pending.back();
    pending.pop_back();
    // Skipping a removed node also drops its subtree, as its children are never pushed.
    if (node->bRemoved) continue;
    Key& key = hive.keys.emplace_back();
    // Moving the path is fine here because each child holds its own full path.
    key.path = std::move(node->path);
    for (std::optional<Value>& value : node->values) {
      if (value) key.values.push_back(std::move(*value));
    }
    pending.insert(pending.end(), node->children.rbegin(), node->children.rend());
  }
  nodes_.clear();
  // A new root keeps the editor usable after Take.
  nodes_.emplace_back();
  return hive;
}

}  // namespace platform::registry
