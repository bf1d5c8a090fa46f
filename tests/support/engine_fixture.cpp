/*
 * Builds the settings for engine tests below one temporary folder and offers helpers that load the
 * library and run the database check. The engine's handle and reload flag are globals, so the
 * destructor resets them for the next test.
 */
#include "tests/support/engine_fixture.h"

#include <sys/stat.h>

#include <mutex>

#include "filter/scan/engine_library.h"

EngineTest::EngineTest() {
  mkdir(TempFolder().c_str(), 0700);
  ChangeSettings([&](Settings& s) {
    s.Debug = true;
    s.DebugFilename = dir_.File("Torvane.log");
    s.ClamAVDBDirectory = DatabaseDir();
    s.ClamAVDirectory = dir_.File("clamav/");
    s.ClamAVTempDirectory = TempFolder();
    s.ClamAVScanDirectory = dir_.Path();
    s.StatisticDirectory = dir_.File("stat/");
    s.VirusCacheFilename = dir_.File("viruscache.txt");
  });
}

EngineTest::~EngineTest() {
  if (hClamAVLibrary != nullptr) UnloadClamAVLibrary();
  bEngineReload = false;
}

int EngineTest::LoadLibraryAndCheck() {
  // A library already loaded is reused; -1000 tells a failed load apart from the check's own
  // results.
  if (hClamAVLibrary == nullptr && !LoadClamAVLibrary()) return -1000;
  return CheckUnderLock();
}

int EngineTest::CheckUnderLock() {
  // CheckDatabaseChangesAndReload runs with EngineLock held.
  std::lock_guard lock(EngineLock);
  return CheckDatabaseChangesAndReload();
}

std::string EngineTest::WriteFile(const std::string& name, const std::string& content) {
  const std::string path = dir_.File(name);
  WriteWholeFile(path, content);
  return path;
}
