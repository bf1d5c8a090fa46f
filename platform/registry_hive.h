// Changes to a hive in memory, shared by the export-file parser and the store's writers.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/registry_store.h"

namespace platform::registry {

// Index of a key, if the hive holds it.
std::optional<size_t> FindKeyIndex(const Hive& hive, std::string_view path);
// The key, created with its missing parents when absent. A new key goes after the last
// key below its parent, so that each subtree stays together. path is normalized.
Key& EnsureKey(Hive& hive, std::string_view path);
// Adds the value or replaces the one of the same name.
void PutValue(Key& key, const Value& value);
// False when the key has no such value.
bool RemoveValue(Key& key, std::string_view name);
// Removes the key and all below it; the number of keys removed.
size_t RemoveTree(Hive& hive, std::string_view path);
// Applies changes in order. Deleting what is not there is no error, as in an import.
void ApplyChanges(Hive& hive, const std::vector<Change>& changes);

// The locked read-change-write every writer uses: change edits the hive and returns 0
// to have it written (nothing is written when the text stays the same) or an error
// code, returned as it is, to leave the file alone.
long UpdateHive(const std::function<long(Hive& hive)>& change);

}  // namespace platform::registry
