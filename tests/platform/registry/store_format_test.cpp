// The export-file form: what regedit writes parses right, what the store writes
// parses back to the same hive, and bad lines are reported with their numbers.
#include <gtest/gtest.h>

#include "tests/support/registry_test_env.h"

namespace reg = platform::registry;

namespace {

// UTF-8 of a UTF-16 text, encoded here rather than by the code under test.
std::string Utf8(std::u16string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t code = text[i];
    // A high surrogate must be followed by its low half, which ++i consumes here. For example D83D
    // DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    if (code >= 0xD800 && code <= 0xDBFF)
      code = 0x10000 + ((code - 0xD800) << 10) + (text[++i] - 0xDC00);
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      // Five bits, then six: U+00E9 becomes C3 A9.
      out += static_cast<char>(0xC0 | code >> 6);
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      // Four bits, then six and six: U+20AC becomes E2 82 AC.
      out += static_cast<char>(0xE0 | code >> 12);
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      // Three bits, then three times six: U+1F600 becomes F0 9F 98 80.
      out += static_cast<char>(0xF0 | code >> 18);
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
}

// Expects text with bare LF line ends; a CR already there would be doubled.
std::string WithCrLf(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(RegFileParse, RegeditExportInEveryEncoding) {
  // All three inputs come from the same text, so one set of expected values serves for each
  // encoding.
  const std::string utf8 = Utf8(RegeditExportText());
  const struct {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"UTF-16LE with BOM, CRLF (regedit)", WindowsExportBytes(RegeditExportText())},
      {"UTF-8 with BOM, CRLF", "\xEF\xBB\xBF" + WithCrLf(utf8)},
      {"UTF-8, LF", utf8},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.label);
    reg::ParseResult parsed = reg::ParseRegFile(each.bytes);
    // The streamed message is evaluated only when the check fails, and then the list has a first
    // element.
    EXPECT_TRUE(parsed.errors.empty())
        << parsed.errors.front().line << ": " << parsed.errors.front().message;
    ExpectRegeditExportValues(parsed.hive);
    // Parents of an exported key exist, as after an import on Windows.
    EXPECT_NE(reg::FindKey(parsed.hive, "SOFTWARE\\Brindlecote"), nullptr);
  }
}

TEST(RegFileFormat, EveryKindOfValueRoundTrips) {
  reg::Hive hive;
  std::vector<uint8_t> binary(100);
  // The cast keeps the low byte, so 37 * 7 = 259 is stored as 3. A hundred bytes are too many for
  // one line of hex, so the writer has to continue the value over several.
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<uint8_t>(i * 7);
  // The awkward cases: Dir ends in a backslash right before its closing quote, Lines contains a
  // line break, and Short has too few bytes for the dword: form. NotUtf8 holds 0xFF and a lone
  // 0xC3, neither of which is valid UTF-8, and yet it must come back byte for byte.
  hive.keys.push_back({"SOFTWARE\\Brindlecote\\Torvane",
                       {
                           reg::Value::Text("", "default"),
                           reg::Value::Text("Dir", "C:\\TEMP\\"),
                           reg::Value::Text("Say \"x\"\\", "a \"quoted\" text"),
                           reg::Value::Text("Empty", ""),
                           reg::Value::Text("Lines", "one\r\ntwo"),
                           reg::Value::Dword("n", 42),
                           {"Short", reg::REG_DWORD, {1, 2, 3}},
                           {"Binary", reg::REG_BINARY, binary},
                           {"Multi", reg::REG_MULTI_SZ, {'a', 0, 'b', 'c', 0, 0}},
                           {"Expand", reg::REG_EXPAND_SZ, {'%', 'x', 0xC3, 0xA9, '%', 0}},
                           {"NotUtf8", reg::REG_EXPAND_SZ, {'a', 0xFF, 0xC3, 0}},
                           {"Quad", reg::REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
                           {"None", reg::REG_NONE, {}},
                       }});
  hive.keys.push_back({"SOFTWARE\\Brindlecote\\Torvane\\Sub", {}});

  const std::string text = reg::FormatRegFile(hive);
  reg::ParseResult parsed = reg::ParseRegFile(text);
  EXPECT_TRUE(parsed.errors.empty()) << text;
  ASSERT_EQ(parsed.hive.keys.size(), 4u);  // SOFTWARE and SOFTWARE\Brindlecote added
  // The two added parents come first in tree order, which moves the hive's own keys to places 2
  // and 3.
  EXPECT_EQ(parsed.hive.keys[2], hive.keys[0]);
  EXPECT_EQ(parsed.hive.keys[3], hive.keys[1]);

  EXPECT_TRUE(text.starts_with("Windows Registry Editor Version 5.00\n\n"));
  // 42 is written as eight hex digits. In Expand the UTF-8 pair C3 A9 becomes the UTF-16 unit
  // e9,00, and the closing zero becomes 00,00.
  for (const char* line :
       {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brindlecote\\Torvane]\n", "@=\"default\"\n",
        "\"Dir\"=\"C:\\\\TEMP\\\\\"\n", "\"n\"=dword:0000002a\n", "\"Short\"=hex(4):01,02,03\n",
        "\"Empty\"=\"\"\n", "\"Expand\"=hex(2):25,00,78,00,e9,00,25,00,00,00\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  size_t start = 0;
  // No line may be longer than 80 characters, its newline not counted. The loop relies on the text
  // ending in a newline: the last step then lands exactly on its size.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    EXPECT_LE(end - start, 80u) << text.substr(start, end - start);
    start = end + 1;
  }
}

TEST(RegFileParse, NamesCompareWithoutCase) {
  // The third section opens the first key again in another case, so its value replaces the data of
  // Value instead of making a new key or value.
  reg::ParseResult parsed = reg::ParseRegFile(
      "Windows Registry Editor Version 5.00\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Vendor]\n\"Value\"=\"first\"\n"
      "[hklm\\SOFTWARE\\VENDOR\\Child]\n"
      "[HKEY_LOCAL_MACHINE\\software\\vendor]\n\"VALUE\"=\"second\"\n");
  EXPECT_TRUE(parsed.errors.empty());
  // Software, Vendor and Child.
  ASSERT_EQ(parsed.hive.keys.size(), 3u);
  EXPECT_EQ(parsed.hive.keys[1].path, "Software\\Vendor");         // as first written
  EXPECT_EQ(parsed.hive.keys[2].path, "Software\\Vendor\\Child");  // the parent's spelling
  ASSERT_EQ(parsed.hive.keys[1].values.size(), 1u);
  EXPECT_EQ(parsed.hive.keys[1].values[0].name, "Value");
  EXPECT_EQ(parsed.hive.keys[1].values[0].AsText(), "second");
  EXPECT_NE(reg::FindKey(parsed.hive, "\\SOFTWARE\\vendor\\CHILD\\"), nullptr);
}

// Returns the paths in stored order, so that a single comparison checks both which keys exist and
// how they are ordered.
std::vector<std::string> PathsOf(const reg::Hive& hive) {
  std::vector<std::string> paths;
  for (const reg::Key& key : hive.keys) paths.push_back(key.path);
  return paths;
}

std::vector<std::string> NamesOf(const reg::Key& key) {
  std::vector<std::string> names;
  for (const reg::Value& value : key.values) names.push_back(value.name);
  return names;
}

TEST(RegFileParse, KeysKeepTreeOrderThroughAdditionsAndDeletions) {
  reg::ParseResult parsed = reg::ParseRegFile(
      "Windows Registry Editor Version 5.00\n"
      "[HKLM\\A]\n"
      "[HKLM\\B]\n"
      "[HKLM\\a\\C]\n"  // after A's subtree, not at the end
      "[HKLM\\B\\D]\n"
      "[HKLM\\A\\C\\E]\n"
      "\"e\"=dword:1\n"
      "[HKLM\\A\\F]\n"
      "[-HKLM\\A\\c]\n"  // C and E go
      "[HKLM\\A\\C]\n"   // made anew: empty, after F
      "\"x\"=\"1\"\n"
      "\"y\"=\"2\"\n"
      "\"X\"=-\n"
      "\"z\"=\"3\"\n"
      "\"x\"=\"4\"\n"         // added again: after z
      "[HKLM\\B\\D\\G\\H]\n"  // G made on the way
      "[-HKLM\\B]\n"
      "[HKLM\\B\\D]\n");
  ASSERT_TRUE(parsed.errors.empty());
  // Before the first deletion the order is A, A\C, A\C\E, A\F, B, B\D. Removing A\C and adding it
  // again puts it behind A\F. Deleting B takes D, G and H along, and the last section makes only B
  // and B\D anew.
  EXPECT_EQ(PathsOf(parsed.hive), (std::vector<std::string>{"A", "A\\F", "A\\C", "B", "B\\D"}));
  const reg::Key* c = reg::FindKey(parsed.hive, "A\\C");
  ASSERT_NE(c, nullptr);
  // x is removed through the name X and later added afresh, so it moves behind z instead of
  // returning to its old place.
  EXPECT_EQ(NamesOf(*c), (std::vector<std::string>{"y", "z", "x"}));
  EXPECT_EQ(c->values.back().AsText(), "4");
}

TEST(RegFileParse, BadLinesAreReportedWithTheirNumbersAndSkipped) {
  const std::string file =
      "[HKEY_LOCAL_MACHINE\\K]\n"  // 1: no header
      "\"good1\"=\"a\"\n"          // 2
      "\"d1\"=dword:xyz\n"         // 3
      "\"d2\"=dword:123456789\n"   // 4
      "\"s\"=\"unterminated\n"     // 5
      "\"h\"=hex:01,1g\n"          // 6
      "\"t\"=text\n"               // 7
      "\"n\"\n"                    // 8
      "\"q\"=\"x\" trailing\n"     // 9
      "garbage\n"                  // 10
      "[HKLM\\Unclosed\n"          // 11
      "\"c\"=hex:01,\\\n"          // 12
      "  zz\n"                     // 13
      "[-HKLM]\n"                  // 14
      "[HKEY_CURRENT_USER\\X]\n"   // 15
      "\"skipped\"=\"quietly\"\n"  // 16
      "[HKEY_NOWHERE\\X]\n"        // 17
      "[HKLM\\K]\n"                // 18
      "\"good2\"=dword:1\n"        // 19
      "\"dir\"=\"C:\\\"\n"         // 20: the closing quote is escaped
      "\"x\"=hex(zz):00\n";        // 21
  const std::vector<std::pair<int, std::string>> expected = {
      {1, "missing header"},
      {3, "dword:"},
      {4, "dword:"},
      {5, "missing \""},
      {6, "bad hex byte \"1g\""},
      {7, "unknown data"},
      {8, "missing ="},
      {9, "after the closing"},
      {10, "expected [KEY]"},
      {11, "missing ]"},
      {12, "bad hex byte \"zz\""},
      {14, "cannot be deleted"},
      {15, "HKEY_CURRENT_USER"},
      {17, "unknown root key"},
      {20, "missing \""},
      {21, "hex(N)"},
  };
  reg::ParseResult parsed = reg::ParseRegFile(file);
  // Fatal, because the loop below uses the same index for both lists.
  ASSERT_EQ(parsed.errors.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(parsed.errors[i].line, expected[i].first) << parsed.errors[i].message;
    EXPECT_NE(parsed.errors[i].message.find(expected[i].second), std::string::npos)
        << "line " << expected[i].first << ": " << parsed.errors[i].message;
  }
  const reg::Key* key = reg::FindKey(parsed.hive, "K");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->values, (std::vector<reg::Value>{reg::Value::Text("good1", "a"),
                                                  reg::Value::Dword("good2", 1)}));
  // The sections with other roots, the unclosed one and the deletion of HKLM must not create any
  // keys.
  EXPECT_EQ(parsed.hive.keys.size(), 1u);
}

TEST(RegFileParse, DeletionsAreChangesInFileOrder) {
  reg::ParseResult parsed = reg::ParseRegFile(
      "Windows Registry Editor Version 5.00\n"
      "[-HKEY_LOCAL_MACHINE\\A]\n"
      "[HKEY_LOCAL_MACHINE\\A\\B]\n"
      "\"gone\"=-\n"
      "\"kept\"=dword:00000002\n");
  EXPECT_TRUE(parsed.errors.empty());
  using Kind = reg::Change::Kind;
  // One change for each of the four lines after the header. Making the parent A on the way to A\B
  // is not listed as a change of its own.
  ASSERT_EQ(parsed.changes.size(), 4u);
  EXPECT_EQ(parsed.changes[0].kind, Kind::kDeleteKey);
  EXPECT_EQ(parsed.changes[0].key, "A");
  EXPECT_EQ(parsed.changes[1].kind, Kind::kCreateKey);
  EXPECT_EQ(parsed.changes[2].kind, Kind::kDeleteValue);
  EXPECT_EQ(parsed.changes[2].value.name, "gone");
  EXPECT_EQ(parsed.changes[3].kind, Kind::kSetValue);
  // The hive is the outcome of those changes applied to nothing: A, made again as a parent, and
  // A\B.
  ASSERT_EQ(parsed.hive.keys.size(), 2u);
  EXPECT_EQ(parsed.hive.keys[1].values, (std::vector<reg::Value>{reg::Value::Dword("kept", 2)}));
}

TEST(RegFileParse, Regedit4HexTextStaysEightBit) {
  // Below this header each byte of hex(2) is one character, so 41,42,00 is AB. Below the 5.00
  // header the same type holds UTF-16, two bytes to a unit.
  reg::ParseResult parsed =
      reg::ParseRegFile("REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\K]\r\n\"e\"=hex(2):41,42,00\r\n");
  EXPECT_TRUE(parsed.errors.empty());
  ASSERT_NE(reg::FindKey(parsed.hive, "K"), nullptr);
  EXPECT_EQ(reg::FindKey(parsed.hive, "K")->values[0].AsText(), "AB");
}

TEST(RegistryValue, TextAndDwordData) {
  // The closing zero is part of the stored data and counts in its size.
  EXPECT_EQ(reg::Value::Text("a", "xy").data, (std::vector<uint8_t>{'x', 'y', 0}));
  // Lowest byte first, whatever the byte order of the machine.
  EXPECT_EQ(reg::Value::Dword("a", 0x11223344).data,
            (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(reg::Value::Dword("a", 0x11223344).AsDword(), 0x11223344u);
  // AsText looks at the bytes and not at the type: it stops at the first zero, or takes everything
  // when there is none.
  EXPECT_EQ((reg::Value{"a", reg::REG_BINARY, {'a', 'b', 0, 'c'}}).AsText(), "ab");
  EXPECT_EQ((reg::Value{"a", reg::REG_BINARY, {'a', 'b'}}).AsText(), "ab");
  // Three bytes are too few for a 32-bit number, and the result is then 0, not a number made from
  // what is there.
  EXPECT_EQ((reg::Value{"a", reg::REG_BINARY, {1, 2, 3}}).AsDword(), 0u);
}

TEST(RegistryKeyPath, Normalized) {
  // Backslashes at either end are dropped and doubled ones become one, while case is left alone. A
  // path of nothing but a backslash becomes empty, which stands for the root.
  const std::pair<const char*, const char*> cases[] = {
      {"SOFTWARE\\Brindlecote\\", "SOFTWARE\\Brindlecote"},
      {"\\SOFTWARE\\\\Brindlecote", "SOFTWARE\\Brindlecote"},
      {"\\", ""},
      {"", ""},
      {"A", "A"},
  };
  for (const auto& [input, normalized] : cases) {
    EXPECT_EQ(reg::NormalizeKeyPath(input), normalized) << input;
  }
}

}  // namespace
