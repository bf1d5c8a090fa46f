// The engine library and the signature database with the real engine: load,
// reload on a version change, the lock file, a failing load, the temporary folder
// and the library search list.
#include "filter/scan/engine_library.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "tests/support/engine_files.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/test_clamd.h"
#include "tests/support/test_content.h"

namespace {

// Takes the engine through load, version check, scan and unload, and follows it by the globals
// pEngine, iMainVersion and iDailyVersion and by the logged text. A test lays out a database
// folder, makes the first load with LoadLibraryAndCheck, changes files on disk and calls
// CheckUnderLock to see whether the engine is replaced. A check gives a positive number when it
// loaded signatures, 0 when it left things as they were, and a negative engine error when the load
// failed. ScanContent then shows whether the engine in force really detects.
class EngineLibraryTest : public EngineTest {
 protected:
  // The verdict of the engine in force for content written to a file.
  int ScanContent(const std::string& name, const std::string& content,
                  std::string* virusName = nullptr) {
    const std::string path = WriteFile(name, content);
    const char* found = nullptr;
    unsigned long scanned = 0;
    int result = ClamScanFile(path.c_str(), &found, &scanned, pEngine.load());
    // The name is stored only if the engine gave one, so after a clean scan virusName still holds
    // what the caller put there.
    if (virusName != nullptr && found != nullptr) *virusName = found;
    return result;
  }
};

TEST_F(EngineLibraryTest, FirstCheckLoadsTheDatabaseAndItsVersions) {
  MakeSignatureDatabase(DatabaseDir(), 62, 27000);
  const int signatures = LoadLibraryAndCheck();
  EXPECT_GT(signatures, 0);
  ASSERT_NE(pEngine.load(), nullptr);
  EXPECT_EQ(iMainVersion.load(), 62);
  EXPECT_EQ(iDailyVersion.load(), 27000);
  EXPECT_NE(ClamVersionText(), "unknown");
  EXPECT_TRUE(output_.Contains("CheckDatabaseChangesAndReload: database version different"));

  std::string name;
  EXPECT_EQ(ScanContent("eicar.zip", DeflatedZip("eicar.com", EicarBytes()), &name), kScanVirus);
  // rfind with position 0 can match only at the start, so this tests a prefix and leaves open what
  // the engine appends to the name.
  EXPECT_EQ(name.rfind("Torvane.Test.EICAR", 0), 0u) << name;
  EXPECT_EQ(ScanContent("clean.txt", "nothing to see here\n"), kScanClean);
}

TEST_F(EngineLibraryTest, ReloadsWhenTheDailyVersionGoesUpOrDown) {
  MakeSignatureDatabase(DatabaseDir(), 62, 27000);
  ASSERT_GT(LoadLibraryAndCheck(), 0);
  cl_engine* first = pEngine.load();

  EXPECT_EQ(CheckUnderLock(), 0);
  // The same pointer as before shows that the engine was kept, not freed and built again from
  // equal files.
  EXPECT_EQ(pEngine.load(), first);
  EXPECT_TRUE(output_.Contains("CheckDatabaseChangesAndReload: database version identical"));

  // 26999 is lower than both 27000 and 27001, so the second round passes only if any difference
  // triggers a reload, not just a higher number.
  for (int version : {27001, 26999}) {
    WriteDatabaseVersion(DatabaseDir(), "daily", version);
    EXPECT_GT(CheckUnderLock(), 0) << version;
    EXPECT_EQ(iDailyVersion.load(), version);
    EXPECT_EQ(iMainVersion.load(), 62);
    ASSERT_NE(pEngine.load(), nullptr);
    EXPECT_EQ(ScanContent("eicar.zip", DeflatedZip("eicar.com", EicarBytes())), kScanVirus);
  }
}

TEST_F(EngineLibraryTest, NothingIsLoadedWhileTheDatabaseIsLocked) {
  MakeSignatureDatabase(DatabaseDir());
  // The lock file is empty: that it exists is what counts, not its content.
  WriteFile("db/.dbLock", "");
  ASSERT_TRUE(LoadClamAVLibrary());
  EXPECT_EQ(CheckUnderLock(), 0);
  EXPECT_EQ(pEngine.load(), nullptr);
  EXPECT_TRUE(output_.Contains("CheckDatabaseChangesAndReload: database was locked"));

  std::remove((DatabaseDir() + "/.dbLock").c_str());
  ASSERT_GT(CheckUnderLock(), 0);
  cl_engine* loaded = pEngine.load();
  // The version is changed before the lock is set, so there is a reason to reload and only the
  // lock holds it back. The old engine and its 27000 must both survive.
  WriteDatabaseVersion(DatabaseDir(), "daily", 28000);
  WriteFile("db/.dbLock", "");
  EXPECT_EQ(CheckUnderLock(), 0);
  EXPECT_EQ(pEngine.load(), loaded);
  EXPECT_EQ(iDailyVersion.load(), 27000);
}

TEST_F(EngineLibraryTest, MalformedSignatureFileLeavesNoEngineUntilItIsMended) {
  MakeSignatureDatabase(DatabaseDir());
  ASSERT_GT(LoadLibraryAndCheck(), 0);
  const std::string broken = WriteFile("db/broken.ndb", "this is not a signature\n");
  // Without a new version the check would find the database identical and never read the broken
  // file.
  WriteDatabaseVersion(DatabaseDir(), "daily", 27001);

  const int result = CheckUnderLock();
  EXPECT_LT(result, 0);
  EXPECT_EQ(pEngine.load(), nullptr);
  EXPECT_TRUE(output_.Contains("LoadDatabase: ClamAV cl_loaddbdir: "));
  EXPECT_FALSE(ClamErrorText(result).empty());

  // With no engine the next check tries again, whatever the versions say.
  EXPECT_LT(CheckUnderLock(), 0);
  // The daily version on disk stays at 27001, so removing the bad file is the only change between
  // the failing check and the one that loads.
  std::remove(broken.c_str());
  EXPECT_GT(CheckUnderLock(), 0);
  EXPECT_NE(pEngine.load(), nullptr);
}

// An engine handed a temporary folder it cannot use answers "clean" to everything,
// so such a folder is reported and the engine keeps its own.
TEST_F(EngineLibraryTest, UnusableTemporaryFolderIsReportedAndScansStillFind) {
  const std::string notAFolder = WriteFile("plain-file", "x");
  // Two ways to be unusable: a path that does not exist, and one that exists but is a plain file.
  for (const std::string& folder : {dir_.File("missing-folder/"), notAFolder}) {
    SCOPED_TRACE(folder);
    ChangeSettings([&](Settings& s) {
      s.ClamAVTempDirectory = folder;
      s.Debug = false;
    });
    MakeSignatureDatabase(DatabaseDir());
    ASSERT_GT(LoadLibraryAndCheck(), 0);
    EXPECT_TRUE(output_.Contains(folder + " is missing or not writable"));
    EXPECT_EQ(ScanContent("eicar.zip", DeflatedZip("eicar.com", EicarBytes())), kScanVirus);
    // The next round, and the load after the loop, must start from an unloaded library to take up
    // the changed folder setting.
    UnloadClamAVLibrary();
  }
  ChangeSettings([&](Settings& s) { s.ClamAVTempDirectory = ""; });
  ASSERT_GT(LoadLibraryAndCheck(), 0);
  // One report for each of the two bad folders; the load with an empty setting adds none.
  EXPECT_EQ(output_.Count("is missing or not writable"), 2);
}

TEST_F(EngineLibraryTest, VersionsComeFromTheFirstDatabaseFileThatExists) {
  // Only the headers are read here; such files are never loaded.
  const std::string folder = dir_.File("headers");
  MakeSignatureDatabase(folder, 62, 27000);
  // Builds a ClamAV database header: fields separated by colons with the version third, padded
  // with blanks to 512 bytes. The time is written 00-00 because a colon would end its field and
  // shift the version.
  auto header = [](int version) {
    std::string text = "ClamAV-VDB:01 Jan 2025 00-00 +0000:" + std::to_string(version) +
                       ":2:90:0123456789abcdef0123456789abcdef:X:torvane:1735689600";
    text.resize(512, ' ');
    return text;
  };
  WriteWholeFile(folder + "/main.cvd", header(70));
  WriteWholeFile(folder + "/daily.cvd", header(27050));
  // With both daily files present the cld is taken before the cvd, so 27100 is expected and not
  // 27050.
  WriteWholeFile(folder + "/daily.cld", header(27100));
  ChangeSettings([&](Settings& s) { s.ClamAVDBDirectory = folder; });
  ASSERT_TRUE(LoadClamAVLibrary());
  int32_t mainVersion = -1;
  int32_t dailyVersion = -1;
  ReadDatabaseVersions(&mainVersion, &dailyVersion);
  EXPECT_EQ(mainVersion, 70);
  EXPECT_EQ(dailyVersion, 27100);

  // Nothing readable: the values are left as they were.
  ChangeSettings([&](Settings& s) { s.ClamAVDBDirectory = dir_.File("empty"); });
  ReadDatabaseVersions(&mainVersion, &dailyVersion);
  EXPECT_EQ(mainVersion, 70);
  EXPECT_EQ(dailyVersion, 27100);
}

TEST_F(EngineLibraryTest, ClamAVDirectoryJoinsTheSearchListOnceAndNeverFirst) {
  const std::string before = LibrarySearchList();
  // ASSERT macros need a function returning void, and a failure here leaves only this lambda, not
  // the test.
  auto loadWith = [&](const std::string& directory) {
    ChangeSettings([&](Settings& s) { s.ClamAVDirectory = directory; });
    ASSERT_TRUE(LoadClamAVLibrary());
    ASSERT_TRUE(UnloadClamAVLibrary());
  };
  // The list may already have entries from the environment; the separator is added only if it
  // does.
  const std::string prefix = before.empty() ? "" : before + ":";
  loadWith("/opt/Scanner/");
  EXPECT_EQ(LibrarySearchList(), prefix + "/opt/Scanner/");
  // Differs from the entry only in case, so it counts as present and the first spelling stays.
  loadWith("/OPT/scanner/");
  EXPECT_EQ(LibrarySearchList(), prefix + "/opt/Scanner/");
  EXPECT_TRUE(output_.Contains("LoadClamAVLibrary: PATH variable was ready"));
  // Entries outlive the unload, so a second directory goes behind the first.
  loadWith("/srv/engine/");
  EXPECT_EQ(LibrarySearchList(), prefix + "/opt/Scanner/:/srv/engine/");
}

TEST_F(EngineLibraryTest, UnloadWithoutLibraryWarnsAndSucceeds) {
  ASSERT_EQ(hClamAVLibrary, nullptr);
  EXPECT_TRUE(UnloadClamAVLibrary());
  EXPECT_TRUE(
      output_.Contains("UnloadClamAVLibrary: warning handle from clamav library was invalid!"));
}

TEST_F(EngineLibraryTest, UnloadReleasesTheEngineFirst) {
  MakeSignatureDatabase(DatabaseDir());
  ASSERT_GT(LoadLibraryAndCheck(), 0);
  EXPECT_TRUE(UnloadClamAVLibrary());
  EXPECT_EQ(pEngine.load(), nullptr);
  EXPECT_EQ(hClamAVLibrary, nullptr);
}

}  // namespace
