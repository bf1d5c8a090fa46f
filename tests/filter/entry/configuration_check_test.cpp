// TorvaneCheckConfiguration: the effective values a start would read, and each problem
// planted in a good configuration found, without a thread, a log line or a change of the
// settings in force.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "filter/core/settings.h"
#include "platform/last_error.h"
#include "platform/torvane_extensions.h"
#include "tests/support/engine_files.h"
#include "tests/support/filter_fixture.h"

// Returns the number of problems, or -1 with ERROR_INVALID_PARAMETER as the last error when the
// callback is null. pvContext comes back as the callback's first argument.
ISAPI_EXPORT int32_t TorvaneCheckConfiguration(PFN_TorvaneCheckReport pfnReport, void* pvContext);

namespace {

// One call of the report callback, copied into strings so that it can be read after the check has
// returned.
struct Line {
  DWORD kind;
  std::string name;
  std::string text;
};

// Keeps the returned count apart from the reported lines, so that a test can hold one against the
// other.
struct CheckResult {
  int32_t problems = 0;
  std::vector<Line> lines;
  // Problem lines carry setting names too, so the kind is compared as well as the name. A setting
  // that was not reported gives "(none)", which then shows up in the failed comparison.
  std::string Value(const std::string& name) const {
    for (const Line& line : lines) {
      if (line.kind == TORVANE_CHECK_VALUE && line.name == name) return line.text;
    }
    return "(none)";
  }
  std::vector<Line> Problems() const {
    std::vector<Line> found;
    for (const Line& line : lines) {
      if (line.kind == TORVANE_CHECK_PROBLEM) found.push_back(line);
    }
    return found;
  }
};

// Reads the kernel's own count, so threads started by a library are included. For "Threads:\t3",
// substr(8) leaves "\t3" and stoi skips the tab, giving 3. Without such a line the result is -1.
int ThreadsOfThisProcess() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

class ConfigurationCheckTest : public FilterTest {
 protected:
  // Library mode with every folder and file in place.
  void WriteGoodConfiguration() {
    // Drops what an earlier case planted, including the unparsable line that one case appends to
    // this very file; otherwise that problem would be counted again in the next case.
    std::remove(Dir().File("registry.reg").c_str());
    WriteDefaultConfiguration();
    SetString("UseClamAVLibrary", "on");
    // The closing slash is deliberate: the first test expects the reported value without it.
    SetString("ClamAVDBDirectory", Dir().File("db/"));
    WriteWholeFile(Dir().File("template.html"), "<html>$(Url)</html>");
    WriteWholeFile(Dir().File("exceptions.txt"), "http://updates.example/\n");
    // An existing database folder is kept, so repeated calls within one test build it at most
    // once.
    if (!FileExists(Dir().File("db"))) MakeSignatureDatabase(Dir().File("db"));
  }

  // A lambda without captures is needed to convert to the plain function pointer, so the result
  // travels through the context pointer. That pointer refers to a local variable, so every report
  // has to arrive before the function returns.
  static CheckResult Check() {
    CheckResult result;
    result.problems = TorvaneCheckConfiguration(
        [](void* context, DWORD kind, LPCSTR name, LPCSTR text) {
          // Strings are built from name and text here, so neither may be null.
          static_cast<CheckResult*>(context)->lines.push_back({kind, name, text});
        },
        &result);
    return result;
  }
};

TEST_F(ConfigurationCheckTest, GoodConfigurationShowsItsEffectiveValuesAndNoProblem) {
  WriteGoodConfiguration();
  const auto settingsBefore = CurrentSettings();
  const int threads = ThreadsOfThisProcess();
  const CheckResult result = Check();
  EXPECT_EQ(result.problems, 0);
  // The count alone would not tell what went wrong, so each unexpected problem is printed with its
  // setting.
  for (const Line& problem : result.Problems())
    ADD_FAILURE() << problem.name << ": " << problem.text;
  ASSERT_FALSE(result.lines.empty());
  EXPECT_EQ(result.lines.front().name, "DebugFilename");  // every setting, in the table's order
  // Holds only while there are no problems: each setting gives one value line, and a problem would
  // add a line of its own.
  EXPECT_EQ(result.lines.size(), kSettingCount);
  EXPECT_EQ(result.Value("UseClamAVLibrary"), "on");
  EXPECT_EQ(result.Value("Debug"), "on");
  EXPECT_EQ(result.Value("ClamAVDBDirectory"), Dir().File("db"));  // one "/" taken off
  // Unlike the database folder, the scan folder is reported with its closing slash; the
  // "/proc/self" case below shows one being added.
  EXPECT_EQ(result.Value("ClamAVScanDirectory"), Dir().File("scan/"));
  EXPECT_EQ(result.Value("ReloadInterval"), "43200");
  EXPECT_EQ(result.Value("MaxSizeForScanning"), "2097152");
  EXPECT_EQ(result.Value("OnScanFailure"), "deliver");
  EXPECT_EQ(result.Value("RangeRequests"), "whole");
  EXPECT_EQ(result.Value("ConcurrentDatabaseReload"), "on");
  // Nothing started, logged or changed.
  EXPECT_EQ(ThreadsOfThisProcess(), threads);
  EXPECT_TRUE(output_.Lines().empty());
  EXPECT_FALSE(FileExists(LogPath()));
  EXPECT_EQ(CurrentSettings(), settingsBefore);

  EXPECT_EQ(TorvaneCheckConfiguration(nullptr, nullptr), -1);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Each planted problem is the one problem found, naming its setting.
TEST_F(ConfigurationCheckTest, EachPlantedProblemIsFound) {
  // File names are appended to this path directly, so it has to end in a slash.
  const std::string dir = Dir().Path();
  WriteWholeFile(dir + "a-file", "");
  // Done once before the loop, since symlink fails if the link already exists. Its target need not
  // exist yet: WriteGoodConfiguration writes template.html before each check.
  ASSERT_EQ(symlink((dir + "template.html").c_str(), (dir + "link.html").c_str()), 0);
  MakeSignatureDatabase(dir + "db");
  // This folder gets a database version but no signatures, for the case that expects "holds no
  // signature files".
  WriteDatabaseVersion(dir + "headers-only", "main", 62);
  // plant changes one good configuration just before its check; text needs to be only a part of
  // the reported problem, so long or variable endings can be left out.
  const struct {
    const char* what;
    std::function<void()> plant;
    const char* name;
    std::string text;
  } cases[] = {
      {"a number out of range", [&] { SetDword("MaxSizeForScanning", 0); }, "MaxSizeForScanning",
       "MaxSizeForScanning 0 is outside 1 to 4293918719, 1 is used"},
      {"a number stored as text", [&] { SetString("ReloadInterval", "60"); }, "ReloadInterval",
       "ReloadInterval ignored: stored as REG_SZ of"},
      {"an unknown range mode", [&] { SetString("RangeRequests", "parts"); }, "RangeRequests",
       "RangeRequests \"parts\" is neither whole nor pass, whole is used"},
      {"an unknown failure action", [&] { SetString("OnScanFailure", "drop"); }, "OnScanFailure",
       "neither deliver nor refuse"},
      {"a switch in other letters", [&] { SetString("Debug", "On"); }, "Debug",
       "Debug \"On\" is neither on nor off, off is used"},
      {"a missing statistics folder", [&] { SetString("StatisticDirectory", dir + "gone"); },
       "StatisticDirectory", dir + "gone/: No such file or directory"},
      {"a scan folder that cannot be written",
       [&] { SetString("ClamAVScanDirectory", "/proc/self"); }, "ClamAVScanDirectory",
       "/proc/self/: cannot be written"},
      {"a missing template",
       [&] { SetString("AccessForbiddenPageTemplateFilename", dir + "missing.html"); },
       "AccessForbiddenPageTemplateFilename", dir + "missing.html: No such file or directory"},
      {"a template behind a link",
       [&] { SetString("AccessForbiddenPageTemplateFilename", dir + "link.html"); },
       "AccessForbiddenPageTemplateFilename", "a symbolic link, which the filter does not follow"},
      {"a missing exception file", [&] { SetString("URIexceptionFilename", dir + "missing.txt"); },
       "URIexceptionFilename", dir + "missing.txt: No such file or directory"},
      {"a database folder without signatures",
       [&] { SetString("ClamAVDBDirectory", dir + "headers-only"); }, "ClamAVDBDirectory",
       "holds no signature files"},
      {"a temporary folder that is a file",
       [&] { SetString("ClamAVTempDirectory", dir + "a-file"); }, "ClamAVTempDirectory",
       "a-file: not a folder, the engine keeps its own temporary folder"},
      {"a cache file in a missing folder",
       [&] { SetString("VirusCacheFilename", dir + "gone/cache.txt"); }, "VirusCacheFilename",
       "its folder " + dir + "gone: No such file or directory"},
      {"clamdscan missing in command-line mode",
       [&] {
         // clamdscan is looked for only in command-line mode, so library mode has to be switched
         // off for this problem to appear.
         SetString("UseClamAVLibrary", "off");
         SetString("ClamAVDirectory", dir);
       },
       "ClamAVDirectory", dir + "clamdscan: cannot be run"},
      {"a ClamdAddress that is none in command-line mode",
       [&] {
         SetString("UseClamAVLibrary", "off");
         SetString("ClamAVDirectory", dir);  // no clamdscan there: clamd is asked instead
         // The first item is valid and the second is not, which refuses the whole list. The
         // missing clamdscan must not be reported beside it, as the case allows a single problem.
         SetString("ClamdAddress", "unix:/run/clamd.ctl,clamd-host");
       },
       "ClamdAddress", "\"clamd-host\": neither host:port nor a socket path: no scan can be made"},
      {"a VirusCacheRedis that is none", [&] { SetString("VirusCacheRedis", "redis:port"); },
       "VirusCacheRedis", "redis:port: the port is not a number from 1 to 65535"},
      {"a line the registry cannot parse",
       [&] { std::ofstream(dir + "registry.reg", std::ios::app) << "this is no registry line\n"; },
       "registry", "1 lines ignored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Has to come before plant: it restores every setting and file the cases rely on, and would
    // otherwise overwrite the planted problem.
    WriteGoodConfiguration();
    c.plant();
    const CheckResult result = Check();
    const std::vector<Line> problems = result.Problems();
    EXPECT_EQ(result.problems, 1);
    // Guards the access to problems[0]. A wrong number ends the whole test here, so the cases
    // after it do not run.
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].name, c.name);
    // For MaxSizeForScanning 0 the report must contain both the accepted range and the value used
    // instead, 1.
    EXPECT_NE(problems[0].text.find(c.text), std::string::npos) << problems[0].text;
  }
  // Looked at once after the loop, so it covers all the cases: a faulty configuration is reported
  // through the callback only, without a debug line.
  EXPECT_TRUE(output_.Lines().empty());
}

}  // namespace
