// The reg command, run as a program over a private registry file.
#include <filesystem>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/registry_test_env.h"

namespace reg = platform::registry;

namespace {

// The tests see one store from two sides: Run starts the program as a child process, while the
// reg:: calls work on the store from the test's own process. Each side can so prepare or check
// what the other does.
class RegTool : public RegistryTest {
 protected:
  // Runs reg with args; TORVANE_REGISTRY names the test's file.
  CommandResult Run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {REG_TOOL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    CommandResult result = RunCommand(argv);
    // A negative exit code means the program gave no exit status of its own. ADD_FAILURE records
    // that and goes on, because gtest's fatal assertions cannot be used in a function that returns
    // a value.
    if (result.exitCode < 0) ADD_FAILURE() << "cannot run or end " << REG_TOOL_PATH;
    return result;
  }

  // Runs reg and expects success with nothing on standard error.
  std::string RunOk(const std::vector<std::string>& args) {
    // Warnings count as failure here too, even with exit status 0, so a test that expects one has
    // to call Run.
    CommandResult result = Run(args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    return result.out;
  }
};

constexpr const char* kKey = "HKLM\\SOFTWARE\\Brindlecote\\Torvane";
constexpr const char* kPath = "SOFTWARE\\Brindlecote\\Torvane";  // kKey below HKLM

TEST_F(RegTool, AddQueryDeleteRoundTrip) {
  // Without /t the value becomes REG_SZ, as the query further down shows.
  EXPECT_EQ(RunOk({"add", kKey, "/v", "Debug", "/d", "on"}),
            "The operation completed successfully.\n");
  RunOk({"add", kKey, "/v", "DebugFilename", "/t", "REG_SZ", "/d", "/tmp/Torvane.log"});
  RunOk({"add", kKey, "/v", "MaxCacheAge", "/t", "reg_dword", "/d", "3600"});
  // Hexadecimal data is taken with the 0x prefix: 0xA8C0 is 40960 + 2048 + 192 = 43200, the number
  // checked below.
  RunOk({"add", kKey, "/v", "ReloadInterval", "/t", "REG_DWORD", "/d", "0xA8C0"});
  // The long root name and the lower-case path must lead to the key made above, not to a second
  // one; with no value given, only the key Sub is added.
  RunOk({"add", "HKEY_LOCAL_MACHINE\\software\\brindlecote\\torvane\\Sub"});
  RunOk({"add", kKey, "/ve", "/d", "default text"});

  EXPECT_EQ(reg::QueryValue(kPath, "Debug")->AsText(), "on");
  EXPECT_EQ(reg::QueryValue(kPath, "MaxCacheAge")->AsDword(), 3600u);
  EXPECT_EQ(reg::QueryValue(kPath, "ReloadInterval")->AsDword(), 43200u);
  EXPECT_TRUE(reg::KeyExists("SOFTWARE\\Brindlecote\\Torvane\\Sub"));

  // The answer shows the key in its stored spelling, not the one asked for. Numbers print in
  // hexadecimal without leading zeros (3600 is 0xe10), and the subkey is listed by name after a
  // blank line.
  EXPECT_EQ(RunOk({"query", "hklm\\software\\BRINDLECOTE\\torvane"}),
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Brindlecote\\Torvane\n"
            "    Debug    REG_SZ    on\n"
            "    DebugFilename    REG_SZ    /tmp/Torvane.log\n"
            "    MaxCacheAge    REG_DWORD    0xe10\n"
            "    ReloadInterval    REG_DWORD    0xa8c0\n"
            "    (Default)    REG_SZ    default text\n"
            "\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Brindlecote\\Torvane\\Sub\n");
  EXPECT_EQ(RunOk({"query", kKey, "/v", "maxcacheage"}),
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Brindlecote\\Torvane\n"
            "    MaxCacheAge    REG_DWORD    0xe10\n\n");

  // Overwriting takes /f; without it the value stays as it was.
  CommandResult refused = Run({"add", kKey, "/v", "DEBUG", "/d", "off"});
  // "DEBUG" meets the stored "Debug" because names match regardless of case; the message repeats
  // the name as it was typed.
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err, "ERROR: Value \"DEBUG\" exists; add /f to overwrite it.\n");
  EXPECT_EQ(reg::QueryValue(kPath, "Debug")->AsText(), "on");
  RunOk({"add", kKey, "/v", "DEBUG", "/d", "off", "/f"});
  EXPECT_EQ(reg::QueryValue(kPath, "Debug")->AsText(), "off");

  // Deleting takes /f as well.
  EXPECT_EQ(Run({"delete", kKey, "/v", "Debug"}).exitCode, 1);
  EXPECT_TRUE(reg::QueryValue(kPath, "Debug"));
  RunOk({"delete", kKey, "/v", "Debug", "/f"});
  EXPECT_FALSE(reg::QueryValue(kPath, "Debug"));
  RunOk({"delete", kKey, "/f"});
  // Deleting a key takes its subkeys along but leaves its parent.
  EXPECT_FALSE(reg::KeyExists("SOFTWARE\\Brindlecote\\Torvane"));
  EXPECT_FALSE(reg::KeyExists("SOFTWARE\\Brindlecote\\Torvane\\Sub"));
  EXPECT_TRUE(reg::KeyExists("SOFTWARE\\Brindlecote"));
}

// Runs every case against the same store, seeded with one value, and compares the store's text
// only after the last one, so a command that fails and still writes is caught. The seed also makes
// kKey exist, so that the query for "Absent" fails on the value and not on the key.
TEST_F(RegTool, ErrorsAreOneLineWithExitStatusOne) {
  ASSERT_EQ(reg::SetValue(kPath, reg::Value::Text("Debug", "on")), 0);
  // The content "x" shows afterwards that the refused export left the file alone.
  WriteFile(folder_ + "/existing.reg", "x");
  const std::string before = ReadStore();
  // Each message is only a part of the expected error text. 4294967296 is 2^32, one more than a
  // REG_DWORD holds, and "12ab" fails because without 0x its letters are no digits.
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{}, "Missing command"},
      {{"frob"}, "Unknown command \"frob\""},
      {{"query"}, "reg query needs KEY"},
      {{"query", "HKLM\\SOFTWARE\\Nobody"}, "unable to find the specified registry key"},
      {{"query", kKey, "/v", "Absent"}, "unable to find the specified registry key or value"},
      {{"query", kKey, "/v"}, "/v needs an argument"},
      {{"query", kKey, "/z"}, "Unknown switch /z"},
      {{"query", kKey, "/t", "REG_SZ"}, "reg query does not take /t"},
      {{"query", "HKCU\\Software"}, "Only HKLM"},
      {{"query", "SOFTWARE\\Brindlecote"}, "Invalid key name"},
      {{"add", kKey, "/v", "n", "/t", "REG_DWORD", "/d", "4294967296"}, "Invalid REG_DWORD data"},
      {{"add", kKey, "/v", "n", "/t", "REG_DWORD", "/d", "12ab"}, "Invalid REG_DWORD data"},
      {{"add", kKey, "/v", "n", "/t", "REG_BINARY", "/d", "00"}, "Unsupported type"},
      {{"add", kKey, "/v", "a", "/ve"}, "Give /v or /ve once"},
      {{"add", kKey, "/d", "x"}, "/t and /d need /v NAME or /ve"},
      {{"add", "HKLM", "/v", "x", "/d", "y"}, "HKLM itself takes no values"},
      {{"delete", "HKLM\\SOFTWARE\\Nobody", "/f"}, "unable to find"},
      {{"delete", kKey}, "add /f to delete"},
      {{"delete", "HKLM", "/f"}, "cannot be deleted"},
      {{"import", folder_ + "/missing.reg"}, "Cannot read"},
      {{"import"}, "reg import needs FILE"},
      {{"export", kKey}, "reg export needs KEY FILE"},
      {{"export", kKey, folder_ + "/existing.reg"}, "exists; add /y to overwrite it"},
      {{"export", "HKLM\\SOFTWARE\\Nobody", folder_ + "/new.reg"}, "unable to find"},
      {{"export", kKey, folder_ + "/no/such/folder.reg"}, "Cannot write"},
  };
  for (const auto& each : cases) {
    std::string line;
    for (const std::string& arg : each.args) line += " " + arg;
    SCOPED_TRACE("reg" + line);
    CommandResult result = Run(each.args);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("ERROR: ")) << result.err;
    // A single newline pins the error to one line, with no usage text after it.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_NE(result.err.find(each.message), std::string::npos) << result.err;
  }
  EXPECT_EQ(ReadStore(), before);
  // An export of an absent key must fail without leaving an empty file behind.
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/new.reg"));
  EXPECT_EQ(ReadWholeFile(folder_ + "/existing.reg"), "x");
}

// A help switch is honoured even after a command that lacks its key: it gives status 0 and the
// usage text, not an error about the key.
TEST_F(RegTool, HelpGoesToStandardOutput) {
  for (const char* help : {"/?", "-h", "--help"}) {
    SCOPED_TRACE(help);
    CommandResult result = Run({"add", help});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(result.out.starts_with("Usage: reg query  KEY")) << result.out;
    EXPECT_NE(result.out.find("TORVANE_REGISTRY"), std::string::npos);
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(RegTool, ExportDeleteImportGivesTheSameKeys) {
  // Backslashes and quotes have to be escaped in the file, so this text comes back equal only if
  // export and import agree on the escaping. The values after it cover the largest REG_DWORD and a
  // nameless value in a subkey.
  ASSERT_EQ(reg::SetValue(kPath, reg::Value::Text("Dir", "C:\\TEMP\\ \"quoted\"")), 0);
  ASSERT_EQ(reg::SetValue(kPath, reg::Value::Dword("n", 0xFFFFFFFFu)), 0);
  ASSERT_EQ(reg::SetValue("SOFTWARE\\Brindlecote\\Torvane\\Sub", reg::Value::Text("", "d")), 0);
  // This key lies outside the exported tree: it must be absent from the file and survive the
  // delete and the import.
  ASSERT_EQ(reg::SetValue("SOFTWARE\\Other", reg::Value::Dword("v", 1)), 0);
  const reg::Hive before = reg::SubTree(reg::LoadHive(), "SOFTWARE\\Brindlecote\\Torvane");

  const std::string file = folder_ + "/torvane.reg";
  RunOk({"export", kKey, file});
  EXPECT_TRUE(ReadWholeFile(file).starts_with(
      "Windows Registry Editor Version "
      "5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brindlecote\\Torvane]\n"));
  EXPECT_EQ(ReadWholeFile(file).find("Other"), std::string::npos);  // only the key's own tree
  // The file exists by now, so this second export succeeds only through /y.
  RunOk({"export", kKey, file, "/y"});

  // With the key gone first, the comparison below can pass only if the import restored it.
  RunOk({"delete", kKey, "/f"});
  RunOk({"import", file});
  EXPECT_EQ(reg::SubTree(reg::LoadHive(), "SOFTWARE\\Brindlecote\\Torvane"), before);
  EXPECT_TRUE(reg::QueryValue("SOFTWARE\\Other", "v"));
}

TEST_F(RegTool, ImportsARegeditExportFromWindows) {
  const std::string file = folder_ + "/windows.reg";
  WriteFile(file, WindowsExportBytes(RegeditExportText()));
  RunOk({"import", file});
  ExpectRegeditExportValues(reg::LoadHive());
  // The query prints the text with single backslashes, free of the escaping used in the file.
  EXPECT_NE(RunOk({"query", kKey, "/v", "ClamAVDBDirectory"})
                .find("ClamAVDBDirectory    REG_SZ    C:\\Program Files\\ClamAV\\db\\\n"),
            std::string::npos);

  // Exported again (UTF-8, LF) and imported into an empty store, it reads the same.
  const std::string again = folder_ + "/again.reg";
  RunOk({"export", "HKLM\\SOFTWARE", again});
  // Removing the store keeps the values of the first import from satisfying the last check.
  std::filesystem::remove(path_);
  RunOk({"import", again});
  ExpectRegeditExportValues(reg::LoadHive());
}

TEST_F(RegTool, ImportWithABadLineNamesItAndImportsNothing) {
  ASSERT_EQ(reg::SetValue("K", reg::Value::Dword("v", 1)), 0);
  const std::string before = ReadStore();
  const std::string file = folder_ + "/bad.reg";
  WriteFile(file,
            WindowsExportBytes(u"Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\K]\n"
                               u"\"v\"=dword:00000002\n\"bad\"=dword:xyz\n\"w\"=\"x\"\n"));
  CommandResult result = Run({"import", file});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err,
            "ERROR: " + file + " line 5: dword: needs 1 to 8 hex digits; nothing was imported.\n");
  EXPECT_EQ(ReadStore(), before);
}

// Readers ignore a line of the store that cannot be parsed; a write leaves it out.
TEST_F(RegTool, BadLinesOfTheStoreAreWarnedAbout) {
  WriteStore("Windows Registry Editor Version 5.00\n[HKLM\\K]\n\"a\"=dword:1\nnonsense\n");
  CommandResult query = Run({"query", "HKLM\\K"});
  EXPECT_EQ(query.exitCode, 0);
  EXPECT_EQ(query.out, "\nHKEY_LOCAL_MACHINE\\K\n    a    REG_DWORD    0x1\n\n");
  EXPECT_EQ(query.err,
            "WARNING: " + path_ + " line 4 ignored: expected [KEY], \"Name\"=data or @=data\n");

  // The refusal comes before any write, so the error stands alone, without a warning, and the bad
  // line is still in the file.
  CommandResult refused = Run({"add", "HKLM\\K", "/v", "a", "/d", "x"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err, "ERROR: Value \"a\" exists; add /f to overwrite it.\n");
  EXPECT_NE(ReadStore().find("nonsense"), std::string::npos);  // nothing written

  // A successful add rewrites the store without the bad line, so its warning says "dropped" where
  // the query's said "ignored".
  CommandResult add = Run({"add", "HKLM\\K", "/v", "b", "/d", "x"});
  EXPECT_EQ(add.exitCode, 0);
  EXPECT_EQ(add.out, "The operation completed successfully.\n");
  EXPECT_EQ(add.err,
            "WARNING: " + path_ + " line 4 dropped: expected [KEY], \"Name\"=data or @=data\n");
  EXPECT_EQ(ReadStore().find("nonsense"), std::string::npos);
  // With the line gone, the next write has nothing left to warn about.
  EXPECT_EQ(Run({"add", "HKLM\\K", "/v", "c", "/d", "x"}).err, "");
}

}  // namespace
