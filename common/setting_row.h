// One setting of Torvane as a row of the settings table: its registry value, what its
// stored text or number stands for, and how the documentation describes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Paths of the settings use the Linux separator where the Windows layout had "\".
inline constexpr char kPathSeparator = '/';

enum class SettingKind : uint8_t {
  Text,            // REG_SZ, used as stored
  Folder,          // REG_SZ, a folder: a separator is appended unless it ends in one
  DatabaseFolder,  // REG_SZ, a folder: one trailing separator is removed
  Switch,          // REG_SZ, "on" or "off": only exactly the other word changes the default
  Choice,          // REG_SZ, one of two words in any letter case; another text is the default
  Number,          // REG_DWORD
};

// What a stored number outside the row's range gives.
enum class OutOfRange : uint8_t {
  Nearest,  // the nearest end of the range (the filter logs it; the dialog shows the number)
  Default,  // the default, as if nothing were stored
};

struct SettingRow {
  const char* szName;  // the registry value
  SettingKind eKind;
  const char* szDefault = "";  // texts: what an absent value gives (also a folder's)
  const char* aWords[2] = {};  // Switch, Choice: the default word, then the other
  uint32_t dwDefault = 0;      // Number
  uint32_t dwMin = 0;          // Number: the range the filter can use, both ends included
  uint32_t dwMax = UINT32_MAX;
  OutOfRange eOutOfRange = OutOfRange::Nearest;
  bool bKeepsPrevious = false;     // texts: a removed value keeps what was read before
  bool bInDialog = true;           // the setup dialog shows it and its Save writes it
  const char* szDescription = "";  // one line for the documentation (Markdown)
};

// The index in aWords of the word in force for the stored text (null: nothing stored).
// A Switch takes its other word only when the text is exactly that word; a Choice takes
// either word in any letter case, and any other text sets *unknown (when given) and gives
// the default word.
uint8_t WordIndex(const SettingRow& row, const std::string* text, bool* unknown = nullptr);
// A text setting's value as stored in the settings: a Folder gets its trailing
// separator (the empty text becomes the separator alone), a DatabaseFolder loses one.
void NormalisePath(const SettingRow& row, std::string* path);
// Whether a stored number lies within the row's range.
constexpr bool InRange(const SettingRow& row, uint32_t number) {
  return number >= row.dwMin && number <= row.dwMax;
}
// The number used for one outside the range: the nearest end, or the default.
uint32_t MendedNumber(const SettingRow& row, uint32_t number);

// "REG_DWORD" for a number, "REG_SZ" for the other kinds.
const char* RegistryTypeOf(const SettingRow& row);
// The registry type's number (platform::registry::REG_SZ or REG_DWORD).
uint32_t RegistryTypeNumberOf(const SettingRow& row);
// The default as the documentation writes it: a number in decimal, a switch's word as it
// is, another text in backticks; empty for a text without one.
std::string DocumentedDefault(const SettingRow& row);
// The range as the documentation writes it ("1 to 4293918719", "at least 1"); empty for
// a number that can take any value and for the other kinds.
std::string DocumentedRange(const SettingRow& row);
