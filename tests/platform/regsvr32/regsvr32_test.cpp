// regsvr32 loads a module, calls its self-registration entry point and says what
// happened, with regsvr32's exit codes.
#include <filesystem>

#include "tests/support/child_process.h"
#include "tests/support/registration_fixture.h"

namespace {

class Regsvr32Test : public RegistrationTest {
 protected:
  // What regsvr32 said (it writes one line, to standard output or error) and its exit code.
  struct Said {
    int iExit = -1;
    std::string output;
  };
  // Both streams are joined into one string, so a test compares the whole answer without knowing
  // which stream carried it, and a stray line on the other stream makes the comparison fail.
  Said Regsvr32(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kBinDir + "/regsvr32"};
    argv.insert(argv.end(), args.begin(), args.end());
    CommandResult result = RunCommand(argv);
    return {result.exitCode, result.out + result.err};
  }
  const std::string torvane_ = kBinDir + "/Torvane.so";
};

TEST_F(Regsvr32Test, RegistersAndUnregistersTheFilter) {
  // Registration needs an installed host: without one the same call ends with exit code 5, as the
  // table in SaysWhyItFailed shows.
  InstallHost(2004);
  auto result = Regsvr32({torvane_});
  EXPECT_EQ(result.iExit, 0);
  EXPECT_EQ(result.output, "DllRegisterServer in " + torvane_ + " succeeded.\n");
  ASSERT_EQ(StoredFilters().size(), 1u);
  EXPECT_EQ(StoredFilters()[0].szRelativePath, "Torvane.so");

  result = Regsvr32({"/u", "/s", torvane_});
  EXPECT_EQ(result.iExit, 0);
  EXPECT_EQ(result.output, "");
  EXPECT_TRUE(StoredFilters().empty());
}

TEST_F(Regsvr32Test, SaysWhyItFailed) {
  struct Case {
    std::vector<std::string> args;
    int iExit;
    std::string says;
  };
  const std::string platform = kBinDir + "/libplatform.so";
  const std::string missing = dir_.File("missing.so");
  const Case kCases[] = {
      {{}, 1, "Usage: regsvr32 [/u] [/s] MODULE\n"},
      {{"/x", torvane_}, 1, "Usage: regsvr32 [/u] [/s] MODULE\n"},
      {{torvane_, torvane_}, 1, "Usage: regsvr32 [/u] [/s] MODULE\n"},
      {{missing}, 3, "The module \"" + missing + "\" failed to load: "},
      {{platform},
       4,
       "The module \"" + platform +
           "\" was loaded but the entry-point DllRegisterServer was not found.\n"},
      // No host is installed: nothing could be registered.
      {{torvane_},
       5,
       "The module \"" + torvane_ +
           "\" was loaded but the call to DllRegisterServer failed with error code "
           "0x00000001.\n"},
      {{"/s", torvane_}, 5, ""},
      {{"-U", torvane_}, 0, "DllUnregisterServer in " + torvane_ + " succeeded.\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.says);
    const auto result = Regsvr32(c.args);
    EXPECT_EQ(result.iExit, c.iExit);
    // Cuts the output to the length of the expected text, so this line checks a prefix. For the
    // silent case that prefix is empty and matches anything; the size check below is what proves
    // that nothing was written.
    EXPECT_EQ(result.output.substr(0, c.says.size()), c.says);
    // With exit code 3 the loader's own reason follows the colon and depends on the system, so its
    // length is left open. In the other cases equal sizes turn the prefix match into an exact one.
    if (c.iExit != 3) {
      EXPECT_EQ(result.output.size(), c.says.size());
    }
  }
}

// /? and --help alone explain the options and exit codes; nothing is loaded.
TEST_F(Regsvr32Test, ExplainsItselfWhenAsked) {
  for (const char* help : {"/?", "--help"}) {
    SCOPED_TRACE(help);
    const auto result = Regsvr32({help});
    EXPECT_EQ(result.iExit, 0);
    EXPECT_TRUE(result.output.starts_with("Usage: regsvr32 [/u] [/s] MODULE\n")) << result.output;
    EXPECT_NE(result.output.find("Exit status: 0 on success"), std::string::npos);
  }
}

// Torvane.so finds the adapter libraries beside itself, wherever its folder lies,
// and does not load without them.
TEST_F(Regsvr32Test, TheModuleNeedsTheAdaptersBesideIt) {
  const std::string copy = dir_.File("copy/");
  std::filesystem::create_directory(copy);
  // Leaves both adapter libraries out at first, so the load must fail and name the one it misses.
  for (const char* szFile : {"Torvane.so", "libplatform.so"}) {
    std::filesystem::copy_file(kBinDir + "/" + szFile, copy + szFile);
  }
  // Unregistering succeeds without an installed host, so with /u the exit code depends on whether
  // the module loads: 3 now, 0 once the adapters are copied.
  auto result = Regsvr32({"/u", copy + "Torvane.so"});
  EXPECT_EQ(result.iExit, 3);
  EXPECT_NE(result.output.find("libVantlow.so"), std::string::npos) << result.output;

  for (const char* szFile : {"libVantlow.so", "libVanthigh.so"}) {
    std::filesystem::copy_file(kBinDir + "/" + szFile, copy + szFile);
  }
  result = Regsvr32({"/u", copy + "Torvane.so"});
  EXPECT_EQ(result.iExit, 0) << result.output;
}

}  // namespace
