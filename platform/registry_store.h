// HKEY_LOCAL_MACHINE kept in one text file in the format of registry export files.
//
// The file is $TORVANE_REGISTRY, or /var/lib/torvane/registry.reg. Key paths are
// given below HKEY_LOCAL_MACHINE with backslashes ("SOFTWARE\\Brindlecote\\Torvane");
// a leading or trailing backslash is ignored. Key and value names compare without
// regard to letter case. Readers take no lock; every writer holds an exclusive flock
// on "<file>.lock" for its whole read-change-write and replaces the file atomically.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/export.h"

namespace platform::registry {

constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_EXPAND_SZ = 2;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;
constexpr uint32_t REG_MULTI_SZ = 7;
constexpr uint32_t REG_QWORD = 11;

// One value. For REG_SZ the data is the UTF-8 text followed by one NUL byte; for
// REG_DWORD four bytes, little-endian.
struct PLATFORM_API Value {
  std::string name;  // empty for the key's default value ("@" in the file)
  uint32_t type = REG_SZ;
  std::vector<uint8_t> data;

  static Value Text(std::string name, std::string_view text);
  static Value Dword(std::string name, uint32_t number);
  std::string AsText() const;  // data up to the first NUL
  uint32_t AsDword() const;    // first four bytes, 0 when shorter
};

struct Key {
  std::string path;  // as first written, below HKEY_LOCAL_MACHINE
  std::vector<Value> values;
};

// A whole hive in file order.
struct Hive {
  std::vector<Key> keys;
};

// A line that could not be parsed.
struct ParseError {
  int line;  // 1-based
  std::string message;
  std::string text;  // the line as it stands, without its line end (its first 200 bytes)
};

// One step of an export file, in file order.
struct Change {
  enum class Kind { kCreateKey, kDeleteKey, kSetValue, kDeleteValue };
  Kind kind = Kind::kCreateKey;
  std::string key;
  Value value;  // kSetValue: the value; kDeleteValue: only its name
};

struct ParseResult {
  Hive hive;                       // what the file leaves when imported into an empty hive
  std::vector<ParseError> errors;  // lines that could not be parsed (ignored)
  std::vector<Change> changes;     // what an import does, in file order
  // False when the text is no export file at all: its first line that is neither blank
  // nor a comment is not a header line. errors then starts with that line; the lines
  // after it are still read as far as they parse.
  bool bExportFile = true;
};

// The registry file as a reader found it, for callers that report what is wrong with it.
struct StoreRead {
  std::string path;    // the file read
  int readError = 0;   // errno when it could not be read (ENOENT: there is none); 0 when read
  ParseResult parsed;  // what it holds; empty when it could not be read
};

// The path of the registry file in use.
PLATFORM_API std::string StorePath();

// Parses an export file: UTF-8 (optionally with BOM) or UTF-16LE with BOM, CRLF or LF.
// Sections must name HKEY_LOCAL_MACHINE (or HKLM); "[-HKEY_LOCAL_MACHINE\\...]" deletes a
// key and "Name"=- deletes a value when the result is imported.
PLATFORM_API ParseResult ParseRegFile(std::string_view bytes);
// Writes keys in export-file form (UTF-8, LF), header line first.
PLATFORM_API std::string FormatRegFile(const Hive& hive);

// Key paths without leading, trailing or doubled backslashes.
PLATFORM_API std::string NormalizeKeyPath(std::string_view key);
// Key and value names compare without regard to ASCII letter case.
PLATFORM_API bool NamesEqual(std::string_view a, std::string_view b);
// The key of a hive, or null.
PLATFORM_API const Key* FindKey(const Hive& hive, std::string_view key);
// The value of a key (empty name: the default value), or null. Its type is the type
// stored: a DWORD written as text reads as REG_SZ.
PLATFORM_API const Value* FindValue(const Key& key, std::string_view name);
// The key and every key below it, in hive order (the whole hive for an empty key).
PLATFORM_API Hive SubTree(const Hive& hive, std::string_view key);
// Names of the direct subkeys of key, in hive order.
PLATFORM_API std::vector<std::string> SubKeyNames(const Hive& hive, std::string_view key);

// Reading (no lock). A missing file is an empty hive; so is one that cannot be read, and
// lines that cannot be parsed are left out: ReadStore tells a caller about either.
PLATFORM_API StoreRead ReadStore();
PLATFORM_API Hive LoadHive();
PLATFORM_API bool KeyExists(std::string_view key);
// The value with its stored type (see FindValue).
PLATFORM_API std::optional<Value> QueryValue(std::string_view key, std::string_view name);
PLATFORM_API std::vector<Value> ListValues(std::string_view key);
// Names of the direct subkeys of key.
PLATFORM_API std::vector<std::string> ListSubKeys(std::string_view key);

// Writing: one locked read-change-write each. Result 0 on success, otherwise a
// Windows error code (ERROR_FILE_NOT_FOUND for a missing key or value,
// ERROR_ACCESS_DENIED when the file cannot be written).
PLATFORM_API long CreateKey(std::string_view key);                     // and its parents
PLATFORM_API long SetValue(std::string_view key, const Value& value);  // creates the key
// As SetValue, but ERROR_ALREADY_EXISTS (and no change) when the value is there.
PLATFORM_API long AddValue(std::string_view key, const Value& value);
PLATFORM_API long DeleteValue(std::string_view key, std::string_view name);
PLATFORM_API long DeleteKeyTree(std::string_view key);  // the key and all below it
// Applies a parsed export file (its additions and deletions) in one write.
PLATFORM_API long ImportHive(const ParseResult& parsed);

}  // namespace platform::registry
