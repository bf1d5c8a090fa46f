// The registry export-file parser on any bytes: no fault, no leak, and what the store
// writes of the parsed hive parses back to the same hive without an error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/registry_store.h"

namespace reg = platform::registry;

namespace {

bool SameValue(const reg::Value& a, const reg::Value& b) {
  return a.name == b.name && a.type == b.type && a.data == b.data;
}

bool SameKey(const reg::Key& a, const reg::Key& b) {
  if (a.path != b.path || a.values.size() != b.values.size()) return false;
  for (size_t i = 0; i < a.values.size(); ++i) {
    if (!SameValue(a.values[i], b.values[i])) return false;
  }
  return true;
}

bool SameHive(const reg::Hive& a, const reg::Hive& b) {
  if (a.keys.size() != b.keys.size()) return false;
  for (size_t i = 0; i < a.keys.size(); ++i) {
    if (!SameKey(a.keys[i], b.keys[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const reg::ParseResult parsed = reg::ParseRegFile(bytes);
  for (const reg::ParseError& error : parsed.errors) {
    if (error.line < 1 || error.message.empty()) __builtin_trap();
  }
  const std::string written = reg::FormatRegFile(parsed.hive);
  const reg::ParseResult again = reg::ParseRegFile(written);
  if (!again.errors.empty() || !again.bExportFile || !SameHive(again.hive, parsed.hive)) {
    __builtin_trap();
  }
  // The lookups on the first key, as the readers make them.
  if (!parsed.hive.keys.empty()) {
    const reg::Key& first = parsed.hive.keys.front();
    if (reg::FindKey(parsed.hive, first.path) != &first) __builtin_trap();
    for (const reg::Value& value : first.values) {
      if (reg::FindValue(first, value.name) == nullptr) __builtin_trap();
    }
    if (reg::SubTree(parsed.hive, first.path).keys.empty()) __builtin_trap();
    reg::SubKeyNames(parsed.hive, first.path);
  }
  return 0;
}
