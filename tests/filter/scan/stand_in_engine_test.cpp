// What the real engine cannot be made to do, with the stand-in engine library: a
// fault inside a scan, a failing build, a missing entry point, a load that outlasts
// the shutdown's wait, scans and loads held at a chosen moment; and the temporary
// folder of every new engine.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "filter/cache/virus_cache.h"
#include "filter/core/raw_data.h"
#include "filter/scan/engine_library.h"
#include "filter/scan/library_scan.h"
#include "filter/scan/scan_file_copy.h"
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

  RawData Record(const std::string& content, const std::string& name = "vir-scan") {
    RawData record;
    const std::string path = WriteFile(name, content);
    std::snprintf(record.szFilename, sizeof record.szFilename, "%s", path.c_str());
    record.szURL = "http://origin.test/" + name;
    return record;
  }

  // A scan of content on a thread of its own; its record holds the verdict once the
  // future is ready.
  struct RunningScan {
    RawData record;
    std::future<bool> result;
  };
  std::unique_ptr<RunningScan> StartScan(const std::string& content, const std::string& name) {
    auto scan = std::make_unique<RunningScan>();
    scan->record = Record(content, name);
    RawData* record = &scan->record;
    scan->result = std::async(std::launch::async, [record] { return ScanInLibraryMode(record); });
    return scan;
  }
  // Starts a scan that stays inside the engine until ReleaseStalledScans.
  std::unique_ptr<RunningScan> StartStalledScan() {
    auto scan = StartScan("STALL", "vir-stalled");
    EXPECT_TRUE(WaitForFile(DatabaseDir() + "/scan-entered"));
    return scan;
  }
  void ReleaseStalledScans() { WriteFile("db/scan-release", ""); }

  static bool WaitForFile(const std::string& path) {
    for (int i = 0; i < 1000 && !FileExists(path); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return FileExists(path);
  }
  // The engines the stand-in made and that were not released; -1 when it cannot tell.
  static int EnginesAlive() {
    auto count = reinterpret_cast<int (*)()>(dlsym(hClamAVLibrary, "stand_in_engines_alive"));
    return count != nullptr ? count() : -1;
  }
  static bool StillRunning(const RunningScan& scan) {
    return scan.result.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout;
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
  EXPECT_FALSE(ScanInLibraryMode(&record));
  EXPECT_FALSE(record.bVirusFound);
  EXPECT_EQ(record.szScanFailure, "EngineException");
  EXPECT_EQ(pEngine.load(), nullptr);
  EXPECT_TRUE(
      output_.Contains("DoVirusScan: error exception in cl_scanfile, we unload the engine now."));
  EXPECT_EQ(ReadWholeFile(std::string(record.szFilename) + ".corrupt"), "FAULT");
  ASSERT_TRUE(EngineLock.try_lock());
  EngineLock.unlock();

  // Refused until the next check builds a new engine, which then scans again.
  RawData next = Record("VIRUS");
  EXPECT_FALSE(ScanInLibraryMode(&next));
  EXPECT_FALSE(next.bVirusFound);
  EXPECT_EQ(next.szScanFailure, "NoEngine");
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

// Copies of failed scans are kept only while Debug is on, and only so many: the oldest
// give way (logged), also to a copy whose size would pass the bound in bytes; files of
// other names are not touched.
TEST_F(StandInEngineTest, CopiesOfFailedScansStayWithinTheirBounds) {
  ASSERT_GT(LoadLibraryAndCheck(), 0);
  const std::string big = dir_.File("vir-big.error");
  WriteFile("vir-big.error", "");
  ASSERT_EQ(truncate(big.c_str(), static_cast<off_t>(kMaxKeptScanFileCopyBytes)), 0);  // sparse
  WriteFile("other.error", "kept");
  for (int i = 0; i < 20; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "vir-fail-%02d", i);
    RawData record = Record("ERROR", name);
    EXPECT_FALSE(ScanInLibraryMode(&record));
    EXPECT_EQ(record.szScanFailure, "EngineError");
  }
  std::vector<std::string> copies;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".error")) copies.push_back(name);
  }
  std::sort(copies.begin(), copies.end());
  std::vector<std::string> expected = {"other.error"};
  for (int i = 20 - static_cast<int>(kMaxKeptScanFileCopies); i < 20; i++) {
    expected.push_back("vir-fail-" + std::to_string(i) + ".error");
  }
  EXPECT_EQ(copies, expected);
  EXPECT_TRUE(output_.Contains("DoVirusScan: removed the copy " + big + " (104857600 bytes)"));
  EXPECT_TRUE(output_.Contains("DoVirusScan: removed the copy " + dir_.File("vir-fail-09.error")));
  EXPECT_EQ(output_.Count("DoVirusScan: removed the copy "), 11);

  ChangeSettings([](Settings& settings) { settings.Debug = false; });
  RawData record = Record("ERROR", "vir-debug-off");
  EXPECT_FALSE(ScanInLibraryMode(&record));
  EXPECT_FALSE(FileExists(dir_.File("vir-debug-off.error")));
  EXPECT_TRUE(output_.Contains("DoVirusScan: error: -12 stand-in error 12."));
}

TEST_F(StandInEngineTest, FailingBuildLeavesNoEngineAndANegativeResult) {
  WriteFile("db/fail-build", "");
  ASSERT_TRUE(LoadClamAVLibrary());
  EXPECT_LT(CheckUnderLock(), 0);
  EXPECT_EQ(pEngine.load(), nullptr);
  EXPECT_EQ(EnginesAlive(), 0);
  EXPECT_TRUE(output_.Contains("LoadDatabase: ClamAV cl_build: stand-in error 21"));
}

// The engine made for the load is released when the fault unwinds past it.
TEST_F(StandInEngineTest, FaultInsideTheLoadGivesMinusOne) {
  WriteFile("db/fault-load", "");
  ASSERT_TRUE(LoadClamAVLibrary());
  ASSERT_EQ(EnginesAlive(), 0);
  EXPECT_EQ(CheckUnderLock(), -1);
  EXPECT_EQ(pEngine.load(), nullptr);
  EXPECT_EQ(EnginesAlive(), 0);
  // The same beside an engine in use: the one in use stays, the new one goes.
  std::remove(DatabaseDir().append("/fault-load").c_str());
  ASSERT_GT(CheckUnderLock(), 0);
  WriteFile("db/fault-load", "");
  WriteDatabaseVersion(DatabaseDir(), "daily", 101);
  BuiltEngine built;
  EXPECT_EQ(CheckDatabaseChangesAndBuild(&built), -1);
  EXPECT_NE(pEngine.load(), nullptr);
  EXPECT_EQ(EnginesAlive(), 1);
  EXPECT_TRUE(output_.Contains("CheckDatabaseChangesAndReload: error exception "));
  EXPECT_EQ(ClamErrorText(-1), "exception during the database check");
  ASSERT_TRUE(EngineLock.try_lock());
  EngineLock.unlock();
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

TEST_F(StandInEngineTest, ScansRunSideBySideOnOneEngine) {
  ASSERT_GT(LoadLibraryAndCheck(), 0);
  auto stalled = StartStalledScan();
  // Another scan finishes while the first is still inside the engine.
  auto other = StartScan("VIRUS", "vir-other");
  ASSERT_EQ(other->result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(other->result.get());
  EXPECT_TRUE(other->record.bVirusFound);
  EXPECT_TRUE(StillRunning(*stalled));
  ReleaseStalledScans();
  EXPECT_TRUE(stalled->result.get());
  EXPECT_FALSE(stalled->record.bVirusFound);
}

// A scan that faults inside the engine releases it, but only once the scans still in
// it have left: they finish on an engine that is still there.
TEST_F(StandInEngineTest, FaultReleasesTheEngineOnlyAfterTheOtherScansHaveLeft) {
  ASSERT_GT(LoadLibraryAndCheck(), 0);
  auto stalled = StartStalledScan();
  auto faulting = StartScan("FAULT", "vir-fault");
  for (int i = 0; i < 500 && !output_.Contains("DoVirusScan: error exception in cl_scanfile");
       i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(output_.Contains("DoVirusScan: error exception in cl_scanfile"));
  EXPECT_TRUE(StillRunning(*faulting));
  EXPECT_NE(pEngine.load(), nullptr);

  ReleaseStalledScans();
  // The stalled scan found its engine alive (the stand-in answers an error otherwise).
  EXPECT_TRUE(stalled->result.get());
  EXPECT_FALSE(output_.Contains("stand-in error 12"));
  EXPECT_FALSE(faulting->result.get());  // a scan the engine faulted in is a failed scan
  EXPECT_EQ(faulting->record.eVerdict, ScanVerdict::Failed);
  EXPECT_EQ(pEngine.load(), nullptr);
  EXPECT_EQ(ReadWholeFile(std::string(faulting->record.szFilename) + ".corrupt"), "FAULT");
}

// An engine built beside the one in use: scans go on with the old one while the new one
// loads, the swap waits for the scans inside the old one, and the old one is released
// only after that.
TEST_F(StandInEngineTest, EngineBuiltBesideTheOneInUseIsSwappedInWhenReady) {
  ASSERT_GT(LoadLibraryAndCheck(), 0);
  cl_engine* const old = pEngine.load();
  WriteFile("db/stall-ms", "60000");
  WriteDatabaseVersion(DatabaseDir(), "daily", 101);
  BuiltEngine built;
  auto building =
      std::async(std::launch::async, [&] { return CheckDatabaseChangesAndBuild(&built); });
  ASSERT_TRUE(WaitForFile(DatabaseDir() + "/stall-entered"));

  RawData during = Record("VIRUS", "vir-during");
  EXPECT_TRUE(ScanInLibraryMode(&during));
  EXPECT_TRUE(during.bVirusFound);
  EXPECT_FALSE(output_.Contains("data could not be scanned"));
  EXPECT_EQ(pEngine.load(), old);
  auto stalled = StartStalledScan();  // inside the old engine when the swap comes

  WriteFile("db/stall-release", "");
  ASSERT_GT(building.get(), 0);
  EXPECT_EQ(pEngine.load(), old);
  EXPECT_EQ(iDailyVersion.load(), 100);
  auto swapping = std::async(std::launch::async, [&] {
    std::lock_guard lock(EngineLock);
    SwapInEngine(&built);
  });
  EXPECT_EQ(swapping.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  ReleaseStalledScans();
  EXPECT_TRUE(stalled->result.get());
  EXPECT_FALSE(output_.Contains("stand-in error 12"));
  swapping.get();
  EXPECT_NE(pEngine.load(), nullptr);
  EXPECT_NE(pEngine.load(), old);
  EXPECT_EQ(iDailyVersion.load(), 101);
  RawData after = Record("VIRUS", "vir-after");
  EXPECT_TRUE(ScanInLibraryMode(&after));
  EXPECT_TRUE(after.bVirusFound);
}

// A new engine that cannot be built, or does not find the test file, is never used; the
// one in use stays with its versions.
TEST_F(StandInEngineTest, EngineThatFailsBesideTheOneInUseLeavesItInUse) {
  ASSERT_GT(LoadLibraryAndCheck(), 0);
  cl_engine* const old = pEngine.load();
  struct Case {
    const char* marker;
    int result;  // 0: any negative code
    const char* line;
  } cases[] = {
      {"fail-build", 0, "LoadDatabase: ClamAV cl_build: stand-in error 21"},
      {"blind", kSelfTestFailed, "did not detect the test file, it is not used"},
  };
  int version = 101;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.marker);
    const std::string marker = WriteFile(std::string("db/") + c.marker, "");
    WriteDatabaseVersion(DatabaseDir(), "daily", version++);
    BuiltEngine built;
    const int32_t result = CheckDatabaseChangesAndBuild(&built);
    EXPECT_LT(result, 0);
    if (c.result != 0) {
      EXPECT_EQ(result, c.result);
    }
    EXPECT_TRUE(output_.Contains(c.line));
    EXPECT_EQ(pEngine.load(), old);
    EXPECT_EQ(iDailyVersion.load(), 100);
    RawData record = Record("VIRUS");
    EXPECT_TRUE(ScanInLibraryMode(&record));
    EXPECT_TRUE(record.bVirusFound);
    std::remove(marker.c_str());
  }
}

// The self-test of every engine: one that does not find the test file is not used, and
// the failure is logged with Debug off.
TEST_F(StandInEngineTest, EngineThatDoesNotFindTheTestFileIsMissing) {
  ChangeSettings([](Settings& s) { s.Debug = false; });
  WriteFile("db/blind", "");
  ASSERT_TRUE(LoadClamAVLibrary());
  EXPECT_EQ(CheckUnderLock(), kSelfTestFailed);
  EXPECT_EQ(pEngine.load(), nullptr);
  EXPECT_TRUE(output_.Contains("LoadDatabase: error the engine built from " + DatabaseDir() +
                               " did not detect the test file, it is not used"));
  EXPECT_EQ(ClamErrorText(kSelfTestFailed), "the engine did not detect the test file");

  std::remove((DatabaseDir() + "/blind").c_str());
  EXPECT_GT(CheckUnderLock(), 0);
  EXPECT_NE(pEngine.load(), nullptr);
}

// The filter started in library mode while the engine takes longer to load than
// the shutdown waits for its working thread.
class StalledShutdownTest : public FilterTest {};

TEST_F(StalledShutdownTest, ShutdownTimesOutWithDebugOffAndStillWritesAndSavesTheCache) {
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
  // Queued while the thread is stuck: the stop writes it all the same.
  auto record = std::make_unique<DetectionRecord>();
  record->szURI = "http://queued.test/";
  record->szVirusName = "Queued";
  record->lTime = std::time(nullptr);
  WorkingQueue.Append(std::move(record));

  const auto begin = std::chrono::steady_clock::now();
  Stop();
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(4900));
  EXPECT_TRUE(output_.Contains(
      "TerminateFilter: The time-out interval elapsed, and the object's state is nonsignaled."));
  EXPECT_TRUE(WorkingQueue.IsEmpty());
  const std::string saved = ReadWholeFile(Dir().File("viruscache.txt"));
  EXPECT_EQ(
      saved.rfind("1\n2\nhttp://cached.test/\nV\n3\n" + now + "\nhttp://queued.test/\nQueued\n1\n",
                  0),
      0u)
      << saved;
  // The lock stays for the thread that still holds it.
  EXPECT_FALSE(EngineLock.try_lock_shared());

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

// A scan right after the start waits for the engine's first load, at most MaxScanTime:
// beyond it the scan fails as before; once the load has ended, scans go on with the
// engine it built.
TEST_F(StalledShutdownTest, ScanWaitsForTheFirstLoadAtMostMaxScanTime) {
  WriteDefaultConfiguration();
  SetString("UseClamAVLibrary", "on");
  SetDword("MaxScanTime", 1);
  const std::string db = Dir().File("db");
  SetString("ClamAVDBDirectory", db);
  WriteDatabaseVersion(db, "main", 1);
  WriteDatabaseVersion(db, "daily", 100);
  WriteWholeFile(db + "/stall-ms", "60000");
  ASSERT_TRUE(Start());
  for (int i = 0; i < 500 && !FileExists(db + "/stall-entered"); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(FileExists(db + "/stall-entered"));
  auto scan = [&](const std::string& name) {
    RawData record;
    const std::string path = Dir().File(name);
    WriteWholeFile(path, "VIRUS");
    std::snprintf(record.szFilename, sizeof record.szFilename, "%s", path.c_str());
    record.szURL = "http://origin.test/" + name;
    ScanInLibraryMode(&record);
    return record;
  };

  const auto begin = std::chrono::steady_clock::now();
  RawData early = scan("vir-early");
  const auto waited = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(waited, std::chrono::milliseconds(990));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_EQ(early.szScanFailure, "EngineReloading");
  EXPECT_TRUE(output_.Contains("DoVirusScan: warning the engine's first load did not end within "));

  auto later = std::async(std::launch::async, [&] { return scan("vir-later"); });
  WriteWholeFile(db + "/stall-release", "");
  EXPECT_TRUE(later.get().bVirusFound);
  Stop();
}

// The whole filter in library mode with the stand-in engine.
class StandInFilterTest : public FilterTest {
 protected:
  void StartInLibraryMode(const char* concurrentReload) {
    WriteDefaultConfiguration();
    SetString("UseClamAVLibrary", "on");
    SetString("ClamAVDBDirectory", db_);
    SetDword("ReloadInterval", 1);
    if (concurrentReload != nullptr) SetString("ConcurrentDatabaseReload", concurrentReload);
    WriteDatabaseVersion(db_, "main", 1);
    WriteDatabaseVersion(db_, "daily", 100);
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitFor([] { return pEngine.load() != nullptr; }));
  }

  template <class Condition>
  static bool WaitFor(Condition condition) {
    for (int i = 0; i < 1000 && !condition(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
  }

  // Scans content as the response stage does; the record holds the verdict.
  RawData Scan(const std::string& content, const std::string& name) {
    RawData record;
    const std::string path = Dir().File(name);
    WriteWholeFile(path, content);
    std::snprintf(record.szFilename, sizeof record.szFilename, "%s", path.c_str());
    record.szURL = "http://origin.test/" + name;
    ScanInLibraryMode(&record);
    return record;
  }

  const std::string db_ = Dir().File("db");
};

class ReloadModeTest : public StandInFilterTest,
                       public ::testing::WithParamInterface<const char*> {};

// With the concurrent reload (the default, or "on") scans go on with the engine in use
// while the working thread loads the new database; with "off" they are refused as at the
// first load.
TEST_P(ReloadModeTest, ScansDuringAReload) {
  const char* setting = GetParam();
  const bool concurrent = std::string(setting) != "off";
  StartInLibraryMode(std::string(setting) == "default" ? nullptr : setting);
  WriteWholeFile(db_ + "/stall-ms", "60000");
  WriteDatabaseVersion(db_, "daily", 101);
  ASSERT_TRUE(WaitFor([&] { return FileExists(db_ + "/stall-entered"); }));

  RawData during = Scan("VIRUS", "vir-during");
  EXPECT_EQ(during.bVirusFound, concurrent);
  EXPECT_EQ(output_.Contains("DoVirusScan: warning engine would be reloaded"), !concurrent);
  EXPECT_EQ(bEngineReload.load(), !concurrent);

  WriteWholeFile(db_ + "/stall-release", "");
  ASSERT_TRUE(WaitFor(
      [&] { return output_.Contains("WorkingThread: reloading of signatures was successful"); }));
  EXPECT_EQ(iDailyVersion.load(), 101);
  EXPECT_TRUE(output_.Contains("Version: 1.101"));
  EXPECT_TRUE(Scan("VIRUS", "vir-after").bVirusFound);
}

INSTANTIATE_TEST_SUITE_P(Settings, ReloadModeTest, ::testing::Values("default", "on", "off"),
                         [](const auto& info) { return std::string(info.param); });

// A reloaded engine that fails beside the one in use: the failure is logged, the engine
// in use stays and the body run goes on (the next check tries again).
TEST_F(StandInFilterTest, FailedConcurrentReloadKeepsTheEngineInUse) {
  StartInLibraryMode(nullptr);
  cl_engine* const old = pEngine.load();
  WriteWholeFile(db_ + "/blind", "");
  WriteDatabaseVersion(db_, "daily", 101);
  ASSERT_TRUE(WaitFor([&] {
    return output_.Count(
               "WorkingThread: reloading of signatures failed, the engine in use stays") >= 2;
  }));
  EXPECT_TRUE(output_.Contains(
      "WorkingThread: ClamAV cl_loaddbdir: the engine did not detect the test file"));
  EXPECT_FALSE(output_.Contains("WorkingThread: ended abnormaly"));
  EXPECT_EQ(pEngine.load(), old);
  EXPECT_TRUE(Scan("VIRUS", "vir-kept").bVirusFound);

  std::remove((db_ + "/blind").c_str());
  ASSERT_TRUE(WaitFor(
      [&] { return output_.Contains("WorkingThread: reloading of signatures was successful"); }));
  EXPECT_EQ(iDailyVersion.load(), 101);
}

// At stop the working thread releases the engine once the scans inside it have left; a
// scan that arrives meanwhile waits, then finds no engine, and the lock it waited on is
// still there after the stop.
TEST_F(StandInFilterTest, ScansAtTheStopFinishBeforeTheEngineGoes) {
  StartInLibraryMode(nullptr);
  RawData stalledRecord;
  auto stalled =
      std::async(std::launch::async, [&] { stalledRecord = Scan("STALL", "vir-stalled"); });
  ASSERT_TRUE(WaitFor([&] { return FileExists(db_ + "/scan-entered"); }));
  auto stopping = std::async(std::launch::async, [&] { Stop(); });
  ASSERT_TRUE(WaitFor([&] { return output_.Contains("WorkingThread EnterCriticalSection"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  RawData lateRecord;
  auto late = std::async(std::launch::async, [&] { lateRecord = Scan("VIRUS", "vir-late"); });
  EXPECT_EQ(late.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

  WriteWholeFile(db_ + "/scan-release", "");
  stalled.get();
  stopping.get();
  late.get();
  EXPECT_FALSE(output_.Contains("stand-in error 12"));  // the stalled scan's engine lived on
  EXPECT_FALSE(lateRecord.bVirusFound);
  EXPECT_TRUE(output_.Contains("DoVirusScan: error engine == NULL, data could not be scanned"));
  EXPECT_EQ(pEngine.load(), nullptr);
  ASSERT_TRUE(EngineLock.try_lock());
  EngineLock.unlock();
}

}  // namespace
