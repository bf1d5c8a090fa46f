// Changes to a hive in memory, shared by the export-file parser and the store's writers.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/registry_store.h"

namespace platform::registry {

// A hive held as a tree with an index of names at every key, so that finding, adding or
// removing a key or a value costs about the length of its path, and parsing or updating
// a whole file stays linear in its size. Paths are normalized key paths. Keys come out
// in tree order: each key is followed by its subtree, children in the order they were
// made, so that a new key goes after the last key below its parent.
class HiveEditor {
 public:
  HiveEditor();
  // Starts from hive; a key whose parent is missing gets it.
  explicit HiveEditor(Hive hive);
  HiveEditor(const HiveEditor&) = delete;
  HiveEditor& operator=(const HiveEditor&) = delete;

  // Creates the key with its missing parents; a new key keeps its parent's spelling.
  void CreateKey(std::string_view path);
  // Adds the value, or replaces the data of the one of the same name (whose name stays).
  void SetValue(std::string_view path, const Value& value);
  // As SetValue, but false (and no change) when the key has a value of that name.
  bool AddValue(std::string_view path, const Value& value);
  // False when the key or the value is not there.
  bool DeleteValue(std::string_view path, std::string_view name);
  // Removes the key with everything below it; false when it is not there.
  bool DeleteTree(std::string_view path);
  // Applies changes in order. Deleting what is not there is no error, as in an import.
  void Apply(const std::vector<Change>& changes);

  // The hive in tree order; the editor is empty afterwards.
  Hive Take();

 private:
  struct Node {
    Node* parent = nullptr;
    std::string path;             // spelled in full
    std::vector<Node*> children;  // in the order they were made, removed ones too
    std::unordered_map<std::string, Node*> childByName;   // lower-case name: the live child
    std::vector<std::optional<Value>> values;             // removed ones are empty
    std::unordered_map<std::string, size_t> valueByName;  // lower-case name: index in values
    bool bRemoved = false;
  };

  Node* Find(std::string_view path);
  Node& Ensure(std::string_view path);
  static void Put(Node& node, const Value& value);

  std::deque<Node> nodes_;  // every node ever made; the first is HKEY_LOCAL_MACHINE
};

// The locked read-change-write every writer uses: change edits the hive and returns 0
// to have it written (nothing is written when the text stays the same) or an error
// code, returned as it is, to leave the file alone.
long UpdateHive(const std::function<long(HiveEditor& hive)>& change);

}  // namespace platform::registry
