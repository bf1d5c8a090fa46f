// The registry helpers shared by the filter and the setup program.
#include <cstring>
#include <string>

#include "common/registry.h"
#include "tests/support/registry_test_env.h"

namespace reg = platform::registry;

namespace {

// Ends in a backslash, while some calls below name the same key without one; both spellings must
// lead to the same key.
constexpr const char* kKey = "SOFTWARE\\Brindlecote\\Torvane\\";

class CommonRegistry : public RegistryTest {};

TEST_F(CommonRegistry, ReadRegistryStringCases) {
  ASSERT_EQ(reg::SetValue(kKey, reg::Value::Text("t255", std::string(255, 'a'))), 0);
  ASSERT_EQ(reg::SetValue(kKey, reg::Value::Text("t256", std::string(256, 'b'))), 0);
  ASSERT_EQ(reg::SetValue(kKey, reg::Value::Text("short", "abcdefgh")), 0);
  // Stored lowest byte first as 2A 00 00 00, so that as text it is one character, '*', ended by
  // the zero byte after it.
  ASSERT_EQ(reg::SetValue(kKey, reg::Value::Dword("number", 42)), 0);
  // Two limits apply. Stored data may have at most 256 bytes, its NUL included, whatever the size
  // of the buffer; what passes is then cut to the caller's capacity.
  const struct {
    const char* key;
    const char* name;
    size_t capacity;
    bool bResult;
    std::string text;
  } cases[] = {
      {kKey, "t255", 1024, true, std::string(255, 'a')},  // 256 bytes with its NUL: fits
      {kKey, "t256", 1024, false, ""},                    // more than 256 bytes: missing
      {kKey, "short", 5, true, "abcd"},                   // cut to capacity - 1
      {kKey, "short", 9, true, "abcdefgh"},               // exactly fits
      {kKey, "short", 1, true, ""},
      {"software\\brindlecote\\TORVANE", "SHORT", 1024, true, "abcdefgh"},
      {kKey, "number", 1024, true, "*"},  // the type is ignored: 42 is '*'
      {kKey, "absent", 1024, false, ""},
      {"SOFTWARE\\Nobody", "short", 1024, false, ""},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(std::string(each.name) + " capacity " + std::to_string(each.capacity));
    char dest[1024];
    std::memset(dest, 'x', sizeof dest);  // emptied before anything is read
    EXPECT_EQ(ReadRegistryString(each.key, each.name, dest, each.capacity), each.bResult);
    EXPECT_EQ(std::string(dest), each.text);
  }
  char dest[8] = "junk";
  // With no buffer or no room in it the call fails before it writes anything, so "junk" survives;
  // the other failures above empty the buffer.
  EXPECT_FALSE(ReadRegistryString(kKey, "short", nullptr, 8));
  EXPECT_FALSE(ReadRegistryString(kKey, "short", dest, 0));
  EXPECT_STREQ(dest, "junk");
}

TEST_F(CommonRegistry, ReadRegistryDwordCases) {
  ASSERT_EQ(reg::SetValue(kKey, reg::Value::Dword("n", 0xFFFFFFF0u)), 0);
  // The bytes 61 62 63 64 are read lowest first and give 0x64636261; the NUL after them is
  // ignored.
  ASSERT_EQ(reg::SetValue(kKey, reg::Value::Text("text", "abcd")), 0);
  // One byte over the limit, and below it a value exactly at the limit.
  ASSERT_EQ(reg::SetValue(kKey, reg::Value{"big", reg::REG_BINARY, std::vector<uint8_t>(257, 1)}),
            0);
  ASSERT_EQ(reg::SetValue(kKey, reg::Value{"fits", reg::REG_BINARY, std::vector<uint8_t>(256, 1)}),
            0);
  const struct {
    const char* name;
    bool bResult;
    uint32_t number;
  } cases[] = {
      {"n", true, 0xFFFFFFF0u},
      {"N", true, 0xFFFFFFF0u},
      {"text", true, 0x64636261u},  // the first four bytes, whatever the type
      {"fits", true, 0x01010101u},
      {"big", false, 7},  // more than 256 bytes: missing, output untouched
      {"absent", false, 7},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    // The 7 is a marker: unlike the string reader, this one must leave the output as it was when
    // it fails.
    uint32_t number = 7;
    EXPECT_EQ(ReadRegistryDword(kKey, each.name, &number), each.bResult);
    EXPECT_EQ(number, each.number);
  }
  EXPECT_FALSE(ReadRegistryDword(kKey, "n", nullptr));
  uint32_t number = 7;
  EXPECT_FALSE(ReadRegistryDword("SOFTWARE\\Nobody", "n", &number));
}

TEST_F(CommonRegistry, WritersCreateTheKeyAndReadBack) {
  EXPECT_TRUE(WriteRegistryString(kKey, "Debug", "on"));
  EXPECT_TRUE(WriteRegistryDword(kKey, "MaxCacheAge", 3600));
  EXPECT_TRUE(WriteRegistryString(kKey, "Empty", ""));
  // The types are checked in the store itself, because the readers below ignore the type and would
  // not notice a wrong one.
  EXPECT_EQ(reg::QueryValue(kKey, "Debug")->type, reg::REG_SZ);
  EXPECT_EQ(reg::QueryValue(kKey, "MaxCacheAge")->type, reg::REG_DWORD);
  char text[1024];
  uint32_t number = 0;
  EXPECT_TRUE(ReadRegistryString(kKey, "Debug", text, sizeof text));
  EXPECT_STREQ(text, "on");
  EXPECT_TRUE(ReadRegistryDword(kKey, "MaxCacheAge", &number));
  EXPECT_EQ(number, 3600u);
  // An empty text is a value that exists, so reading it succeeds, unlike reading an absent one.
  EXPECT_TRUE(ReadRegistryString(kKey, "Empty", text, sizeof text));
  EXPECT_STREQ(text, "");
  EXPECT_FALSE(WriteRegistryString(kKey, "x", nullptr));

  // The store's path now leads through a plain file, so nothing can be stored there and both
  // writers have to report it.
  setenv("TORVANE_REGISTRY", (folder_ + "/registry.reg/under-a-file").c_str(), 1);
  WriteStore("");  // path_ is now a file standing where the folder should be
  EXPECT_FALSE(WriteRegistryString(kKey, "Debug", "on"));
  EXPECT_FALSE(WriteRegistryDword(kKey, "MaxCacheAge", 1));
}

TEST_F(CommonRegistry, DeleteRegistryKeyRemovesTheSubkeyTree) {
  // "TorvaneOther" begins with the name being deleted; a delete that compared only the beginnings
  // of names would take it as well.
  for (const char* key : {"SOFTWARE\\Brindlecote\\Torvane", "SOFTWARE\\Brindlecote\\Torvane\\Sub",
                          "SOFTWARE\\Brindlecote\\TorvaneOther"}) {
    ASSERT_TRUE(WriteRegistryDword(key, "v", 1));
  }
  EXPECT_TRUE(DeleteRegistryKey("SOFTWARE\\Brindlecote\\", "Torvane"));
  EXPECT_FALSE(reg::KeyExists("SOFTWARE\\Brindlecote\\Torvane"));
  EXPECT_FALSE(reg::KeyExists("SOFTWARE\\Brindlecote\\Torvane\\Sub"));
  EXPECT_TRUE(reg::KeyExists("SOFTWARE\\Brindlecote"));  // the maker's key stays
  EXPECT_TRUE(reg::KeyExists("SOFTWARE\\Brindlecote\\TorvaneOther"));

  EXPECT_FALSE(DeleteRegistryKey("SOFTWARE\\Brindlecote\\", "Torvane"));  // already gone
  EXPECT_FALSE(DeleteRegistryKey("SOFTWARE\\Nobody\\", "TorvaneOther"));  // no parent
  // An empty subkey must not be taken to mean the parent itself; the last check of the test
  // confirms that the parent is still there.
  EXPECT_FALSE(DeleteRegistryKey("SOFTWARE\\Brindlecote", ""));
  EXPECT_FALSE(DeleteRegistryKey(nullptr, "Torvane"));
  // Names match regardless of case, and the parent may come without its trailing backslash.
  EXPECT_TRUE(DeleteRegistryKey("software\\brindlecote", "torvaneother"));
  EXPECT_TRUE(reg::KeyExists("SOFTWARE\\Brindlecote"));
}

// The checked readers, on a hive as a registry file gives it: what was written as text
// is not a number, and a number of the wrong size is not one either.
TEST_F(CommonRegistry, CheckedReadersTellTheTypeAndSizeApart) {
  // Written as file text because this can hold values the writers above do not produce: hex(4) is
  // a REG_DWORD given byte by byte, so it can have three or eight bytes, plain hex is REG_BINARY
  // and hex(2) is REG_EXPAND_SZ. Data after dword: is hexadecimal, so 00200000 is 2097152, the
  // number that "numberAsText" spells out in decimal.
  WriteStore(
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brindlecote\\Torvane]\n"
      "\"number\"=dword:00200000\n"
      "\"numberAsText\"=\"2097152\"\n"
      "\"threeBytes\"=hex(4):01,02,03\n"
      "\"eightBytes\"=hex(4):01,02,03,04,05,06,07,08\n"
      "\"binary\"=hex:01,02,03,04\n"
      "\"expandable\"=hex(2):61,00\n"
      "\"text\"=\"abc\"\n"
      "\"t255\"=\"" +
      std::string(255, 'a') +
      "\"\n"
      "\"t256\"=\"" +
      std::string(256, 'b') + "\"\n");
  const reg::StoreRead read = reg::ReadStore();
  // Checked first, so that a wrong result further down comes from the readers and not from a line
  // the parser rejected.
  ASSERT_TRUE(read.parsed.errors.empty());
  const reg::Key* key = reg::FindKey(read.parsed.hive, kKey);
  ASSERT_NE(key, nullptr);

  // Each value goes through both readers, so a row holds two results. The outputs start as 7 and
  // "kept" and must stay so for every result except kRead.
  const struct {
    const char* name;
    ValueRead number;
    uint32_t value;
    ValueRead text;
    std::string textValue;
  } cases[] = {
      {"number", ValueRead::kRead, 0x200000, ValueRead::kWrongType, "kept"},
      {"numberAsText", ValueRead::kWrongType, 7, ValueRead::kRead, "2097152"},
      {"threeBytes", ValueRead::kWrongType, 7, ValueRead::kWrongType, "kept"},
      {"eightBytes", ValueRead::kWrongType, 7, ValueRead::kWrongType, "kept"},
      {"binary", ValueRead::kWrongType, 7, ValueRead::kWrongType, "kept"},
      {"expandable", ValueRead::kWrongType, 7, ValueRead::kWrongType, "kept"},
      {"TEXT", ValueRead::kWrongType, 7, ValueRead::kRead, "abc"},
      {"t255", ValueRead::kWrongType, 7, ValueRead::kRead, std::string(255, 'a')},
      {"t256", ValueRead::kWrongType, 7, ValueRead::kTooLong, "kept"},
      {"absent", ValueRead::kAbsent, 7, ValueRead::kAbsent, "kept"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    uint32_t number = 7;
    std::string text = "kept";
    EXPECT_EQ(ReadDwordValue(key, each.name, &number), each.number);
    EXPECT_EQ(number, each.value);
    EXPECT_EQ(ReadTextValue(key, each.name, &text), each.text);
    EXPECT_EQ(text, each.textValue);
  }
  uint32_t number = 7;
  std::string text;
  // A null key counts as a key without the value, so the result of a failed FindKey can be passed
  // straight on.
  EXPECT_EQ(ReadDwordValue(nullptr, "number", &number), ValueRead::kAbsent);
  EXPECT_EQ(ReadTextValue(nullptr, "text", &text), ValueRead::kAbsent);
  EXPECT_EQ(RegistryTypeName(reg::REG_EXPAND_SZ), "REG_EXPAND_SZ");
  // A type without a name of its own is shown by its number in hexadecimal.
  EXPECT_EQ(RegistryTypeName(0x42), "REG_0x42");
}

}  // namespace
