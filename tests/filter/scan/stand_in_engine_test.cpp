// What the real engine cannot be made to do, with the stand-in engine library: a
// fault inside a scan, a failing build, a missing entry point, a load that outlasts
// the shutdown's wait; and the temporary folder of every new engine.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "filter/cache/virus_cache.h"
#include "filter/scan/engine_library.h"
#include "filter/scan/virus_scan.h"
#include "filter/worker/working_queue.h"
#include "tests/support/engine_files.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/test_clamd.h"
#include "tests/support/test_content.h"

namespace {

class StandInEngineTest : public EngineTest {
 protected:
  StandInEngineTest() {
    WriteDatabaseVersion(DatabaseDir(), "main", 1);
    WriteDatabaseVersion(DatabaseDir(), "daily", 100);
    while (WorkingQueue.TryTake()) {
    }
  }

  RawData Record(const std::string& content) {
    RawData record;
    const std::string path = WriteFile("vir-scan", content);
    std::snprintf(record.szFilename, sizeof record.szFilename, "%s", path.c_str());
    std::snprintf(record.szURL, sizeof record.szURL, "http://origin.test/file");
    return record;
  }

  FakeHost host_;
};

TEST_F(StandInEngineTest, TheStandInIsTheLibraryInUse) {
  ASSERT_GT(LoadLibraryAndCheck(), 0);
  RawData record = Record("VIRUS");
  EXPECT_TRUE(ScanInLibraryMode(&record));
  EXPECT_STREQ(record.szVirusName, "StandIn.Virus");
}

TEST_F(StandInEngineTest, FaultInsideTheScanReleasesTheEngineAndTheLock) {
  ASSERT_GT(LoadLibraryAndCheck(), 0);
  RawData record = Record("FAULT");
  EXPECT_TRUE(ScanInLibraryMode(&record));
  EXPECT_FALSE(record.bVirusFound);
  EXPECT_EQ(pEngine.load(), nullptr);
  EXPECT_TRUE(
      output_.Contains("DoVirusScan: error exception in cl_scanfile, we unload the engine now."));
  EXPECT_EQ(ReadWholeFile(std::string(record.szFilename) + ".corrupt"), "FAULT");
  ASSERT_TRUE(EngineLock->try_lock());
  EngineLock->unlock();

  // Refused until the next check builds a new engine, which then scans again.
  RawData next = Record("VIRUS");
  EXPECT_TRUE(ScanInLibraryMode(&next));
  EXPECT_FALSE(next.bVirusFound);
  EXPECT_GT(CheckUnderLock(), 0);
  EXPECT_TRUE(ScanInLibraryMode(&next));
  EXPECT_TRUE(next.bVirusFound);
}

TEST_F(StandInEngineTest, EngineErrorKeepsACopyAndReturnsFalse) {
  ASSERT_GT(LoadLibraryAndCheck(), 0);
  RawData record = Record("ERROR");
  EXPECT_FALSE(ScanInLibraryMode(&record));
  EXPECT_FALSE(record.bVirusFound);
  EXPECT_TRUE(output_.Contains("DoVirusScan: error: -12 stand-in error 12. Scan takes "));
  EXPECT_EQ(ReadWholeFile(std::string(record.szFilename) + ".error"), "ERROR");
  EXPECT_NE(pEngine.load(), nullptr);
}

TEST_F(StandInEngineTest, FailingBuildLeavesNoEngineAndANegativeResult) {
  WriteFile("db/fail-build", "");
  ASSERT_TRUE(LoadClamAVLibrary());
  EXPECT_LT(CheckUnderLock(), 0);
  EXPECT_EQ(pEngine.load(), nullptr);
  EXPECT_TRUE(output_.Contains("LoadDatabase: ClamAV cl_build: stand-in error 21"));
}

TEST_F(StandInEngineTest, FaultInsideTheLoadGivesMinusOne) {
  WriteFile("db/fault-load", "");
  ASSERT_TRUE(LoadClamAVLibrary());
  EXPECT_EQ(CheckUnderLock(), -1);
  EXPECT_EQ(pEngine.load(), nullptr);
  EXPECT_TRUE(output_.Contains("CheckDatabaseChangesAndReload: error exception "));
  EXPECT_EQ(ClamErrorText(-1), "exception during the database check");
  ASSERT_TRUE(EngineLock->try_lock());
  EngineLock->unlock();
}

TEST_F(StandInEngineTest, MissingEntryPointIsLoggedAndTheLibraryStaysLoaded) {
  EXPECT_TRUE(LoadClamAVLibrary());
  EXPECT_NE(hClamAVLibrary, nullptr);
  EXPECT_TRUE(output_.Contains("LoadClamAVLibrary: cl_retver error "));
  EXPECT_EQ(ClamVersionText(), "unknown");
  EXPECT_GT(CheckUnderLock(), 0);
}

TEST_F(StandInEngineTest, EveryNewEngineGetsTheTemporaryFolder) {
  ASSERT_GT(LoadLibraryAndCheck(), 0);
  RawData first = Record("TMPDIR");
  ScanInLibraryMode(&first);
  EXPECT_EQ(std::string(first.szVirusName), TempFolder());

  WriteDatabaseVersion(DatabaseDir(), "daily", 101);
  ASSERT_GT(CheckUnderLock(), 0);
  RawData reloaded = Record("TMPDIR");
  ScanInLibraryMode(&reloaded);
  EXPECT_EQ(std::string(reloaded.szVirusName), TempFolder());

  ChangeSettings([](Settings& s) { s.ClamAVTempDirectory = ""; });
  WriteDatabaseVersion(DatabaseDir(), "daily", 102);
  ASSERT_GT(CheckUnderLock(), 0);
  RawData own = Record("TMPDIR");
  ScanInLibraryMode(&own);
  EXPECT_STREQ(own.szVirusName, "none");
}

// The filter started in library mode while the engine takes longer to load than
// the shutdown waits for its working thread.
class StalledShutdownTest : public FilterTest {};

TEST_F(StalledShutdownTest, ShutdownTimesOutWithDebugOffAndStillSavesTheCache) {
  WriteDefaultConfiguration();
  SetString("Debug", "off");
  SetString("UseClamAVLibrary", "on");
  const std::string db = Dir().File("db");
  SetString("ClamAVDBDirectory", db);
  WriteDatabaseVersion(db, "main", 1);
  WriteDatabaseVersion(db, "daily", 100);
  WriteWholeFile(db + "/stall-ms", "60000");
  const std::string now = std::to_string(std::time(nullptr));
  WriteWholeFile(Dir().File("viruscache.txt"), "1\n4\nhttp://cached.test/\nV\n3\n" + now + "\n");
  ASSERT_TRUE(Start());
  for (int i = 0; i < 500 && !FileExists(db + "/stall-entered"); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(FileExists(db + "/stall-entered"));
  // Queued while the thread is stuck: it never reaches the cache.
  auto record = std::make_unique<DetectionRecord>();
  record->szURI = "http://lost.test/";
  record->szVirusName = "Lost";
  WorkingQueue.Append(std::move(record));

  const auto begin = std::chrono::steady_clock::now();
  Stop();
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(4900));
  EXPECT_TRUE(output_.Contains(
      "TerminateFilter: The time-out interval elapsed, and the object's state is nonsignaled."));
  EXPECT_TRUE(WorkingQueue.IsEmpty());
  EXPECT_EQ(ReadWholeFile(Dir().File("viruscache.txt")),
            "1\n1\nhttp://cached.test/\nV\n3\n" + now + "\n");
  // The lock stays for the thread that may still use it.
  EXPECT_NE(EngineLock, nullptr);

  // Let the thread finish before the process goes on.
  WriteWholeFile(db + "/stall-release", "");
  for (int i = 0; i < 500 && !output_.Contains("WorkingThread: ClamAV engine loading in: "); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(output_.Contains("WorkingThread: ClamAV engine loading in: "));
  // It sees the stop flag at once and releases the engine it built.
  for (int i = 0; i < 500 && pEngine.load() != nullptr; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(pEngine.load(), nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace
