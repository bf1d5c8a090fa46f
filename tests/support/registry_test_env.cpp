/*
 * Supplies registry tests with a throwaway store and with a sample export whose parsed result is
 * known. SetUp creates the folder and points TORVANE_REGISTRY at a file in it, and TearDown undoes
 * both. The sample is kept as UTF-16 text, turned into file bytes by one helper and checked value
 * by value by another, so the text and the expected list must change together.
 */
#include "tests/support/registry_test_env.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace platform::registry {

// These operators live in the types' own namespace so that argument-dependent lookup finds them
// from inside std::vector comparisons and GoogleTest's macros.
bool operator==(const Value& a, const Value& b) {
  return a.name == b.name && a.type == b.type && a.data == b.data;
}
bool operator==(const Key& a, const Key& b) { return a.path == b.path && a.values == b.values; }
bool operator==(const Hive& a, const Hive& b) { return a.keys == b.keys; }

void PrintTo(const Value& value, std::ostream* out) {
  *out << "\"" << value.name << "\" type " << value.type << " data";
  // Without the cast a uint8_t would print as a character, not as a number.
  for (uint8_t byte : value.data) *out << ' ' << static_cast<int>(byte);
}

}  // namespace platform::registry

void RegistryTest::SetUp() {
  std::string pattern = (std::filesystem::temp_directory_path() / "registry-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, which is why it gets the string's own writable
  // buffer and pattern then holds the real folder name.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  folder_ = pattern;
  path_ = folder_ + "/registry.reg";
  setenv("TORVANE_REGISTRY", path_.c_str(), 1);
}

void RegistryTest::TearDown() {
  unsetenv("TORVANE_REGISTRY");
  std::error_code ignored;
  // The error_code overload keeps a failed clean-up from throwing out of TearDown.
  std::filesystem::remove_all(folder_, ignored);
}

void RegistryTest::WriteFile(const std::string& path, std::string_view bytes) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

std::string RegistryTest::ReadStore() const { return ReadWholeFile(path_); }
void RegistryTest::WriteStore(std::string_view bytes) const { WriteFile(path_, bytes); }

std::string WindowsExportBytes(std::u16string_view text) {
  // The byte-order mark U+FEFF, low byte first like every unit that put writes. A line feed
  // becomes 0D 00 0A 00, and a character outside the basic plane passes through as its two
  // surrogate units.
  std::string bytes = "\xFF\xFE";
  auto put = [&](char16_t unit) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  };
  for (char16_t unit : text) {
    if (unit == u'\n') put(u'\r');
    put(unit);
  }
  return bytes;
}

std::u16string RegeditExportText() {
  // "Path" is "%SystemRoot%\Grüße" as REG_EXPAND_SZ, in UTF-16LE as regedit writes it.
  return uR"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE\Brindlecote\Torvane]
"DebugFilename"="C:\\TEMP\\Torvane.log"
"Debug"="on"
"ClamAVScanDirectory"="C:\\TEMP\\"
"ClamAVDBDirectory"="C:\\Program Files\\ClamAV\\db\\"
"SessionDebugForIP"=""
"ReloadInterval"=dword:0000a8c0
"MaxSizeForScanning"=dword:00200000
"Path"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,74,00,\
  25,00,5c,00,47,00,72,00,fc,00,df,00,65,00,00,00
"Blob"=hex:00,01,02,ff
"Quote"="say \"hi\" \\o/"
@="Grüße 😀"

[HKEY_LOCAL_MACHINE\SOFTWARE\Brindlecote\Torvane\Sub]
"Empty"=hex:
)";
}

void ExpectRegeditExportValues(const platform::registry::Hive& hive) {
  namespace reg = platform::registry;
  // The lookup path leaves out the HKEY_LOCAL_MACHINE root that the export's section names carry.
  const reg::Key* key = reg::FindKey(hive, "SOFTWARE\\Brindlecote\\Torvane");
  ASSERT_NE(key, nullptr);
  // Listed in the export's order, since vector comparison depends on it. Strings are expected in
  // UTF-8: the units 00FC and 00DF of "Path" become C3 BC and C3 9F, with one zero byte at the
  // end. The dword 0000a8c0 is 43200, and "@" is the value with an empty name. The last literal is
  // split because "\x9F" followed directly by "e" would read as one longer hex escape.
  const std::vector<reg::Value> expected = {
      reg::Value::Text("DebugFilename", "C:\\TEMP\\Torvane.log"),
      reg::Value::Text("Debug", "on"),
      reg::Value::Text("ClamAVScanDirectory", "C:\\TEMP\\"),
      reg::Value::Text("ClamAVDBDirectory", "C:\\Program Files\\ClamAV\\db\\"),
      reg::Value::Text("SessionDebugForIP", ""),
      reg::Value::Dword("ReloadInterval", 43200),
      reg::Value::Dword("MaxSizeForScanning", 0x200000),
      {"Path", reg::REG_EXPAND_SZ, {'%', 'S',  'y', 's', 't',  'e',  'm',  'R',  'o', 'o', 't',
                                    '%', '\\', 'G', 'r', 0xC3, 0xBC, 0xC3, 0x9F, 'e', 0}},
      {"Blob", reg::REG_BINARY, {0x00, 0x01, 0x02, 0xFF}},
      reg::Value::Text("Quote", "say \"hi\" \\o/"),
      reg::Value::Text("",
                       "Gr\xC3\xBC\xC3\x9F"
                       "e \xF0\x9F\x98\x80"),
  };
  EXPECT_EQ(key->values, expected);
  const reg::Key* sub = reg::FindKey(hive, "SOFTWARE\\Brindlecote\\Torvane\\Sub");
  ASSERT_NE(sub, nullptr);
  // An empty "hex:" must still yield a value, with no data bytes.
  EXPECT_EQ(sub->values, (std::vector<reg::Value>{{"Empty", reg::REG_BINARY, {}}}));
}
