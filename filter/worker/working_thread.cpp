#include "filter/worker/working_thread.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "filter/cache/virus_cache.h"
#include "filter/core/crash_report.h"
#include "filter/core/debug_msg.h"
#include "filter/core/debug_output_line.h"
#include "filter/core/filter_counters.h"
#include "filter/core/response_buffer.h"
#include "filter/core/settings.h"
#include "filter/redis/shared_virus_cache.h"
#include "filter/scan/engine_library.h"
#include "filter/scan/first_engine_load.h"
#include "filter/statistics/statistics.h"
#include "filter/worker/database_watch.h"
#include "filter/worker/working_queue.h"
#include "platform/system_info.h"
#include "platform/tick_count.h"

std::atomic<uint32_t> bStopWorkingThread{0};

namespace {

constexpr uint64_t kLowMemoryLimit = 52428800;
constexpr uint32_t kAliveEvery = 1000;
constexpr std::chrono::milliseconds kTick{1000};

void WriteMemoryReport() {
  ProcessMemoryCounters counters{};
  if (!GetProcessMemoryInfo(&counters)) return;
  ToDebugOutput(AlsoToLog::WhileDebugOn,
                "WorkingThread: WorkingSetSize:     %09lu PagefileUsage:     %09lu",
                static_cast<unsigned long>(counters.WorkingSetSize),
                static_cast<unsigned long>(counters.PagefileUsage));
}

void WriteAliveLine() {
  const unsigned long reserved = static_cast<unsigned long>(lReservedBlocks.load());
  const unsigned long bytes = reserved * PageSize.load() * CurrentSettings()->MaxPages;
  ToDebugOutput(AlsoToLog::WhileDebugOn,
                "WorkingThread: alive - Memory in use: %lu - %lu unreleaseable %lu", reserved,
                bytes, static_cast<unsigned long>(lUnreleasedBlocks.load()));
}

// True when memory is short; logs the warning line then.
bool MemoryIsShort() {
  MemoryStatus status{};
  if (!GlobalMemoryStatus(&status) || status.ullAvailPhys >= kLowMemoryLimit) return false;
  DebugMsg("WorkingThread: warning low memory condition phys. avail: %lu bytes",
           static_cast<unsigned long>(status.ullAvailPhys));
  return true;
}

void LogEngineLoaded(uint32_t startTick, int32_t signatures) {
  DebugMsg(
      "WorkingThread: ClamAV engine loading in: %lu (ms) version %s has %d signatures. "
      "Version: %d.%d",
      static_cast<unsigned long>(GetTickCount() - startTick), ClamVersionText().c_str(), signatures,
      iMainVersion.load(), iDailyVersion.load());
}

// The engine check under EngineLock held exclusively, with the flag set before the
// lock is asked for. A negative result leaves bEngineReload set (scans stay refused),
// but for an engine that failed its test.
int32_t CheckEngineUnderLock(bool firstLoad, bool filesChanged) {
  bEngineReload = true;
  if (firstLoad && DebugOn()) {
    DebugMsg("WorkingThread: ClamAV db dir: %s", CurrentSettings()->ClamAVDBDirectory.c_str());
  }
  if (DebugOn()) DebugMsg("WorkingThread: EnterCriticalSection");
  std::lock_guard lock(EngineLock);
  if (firstLoad) WriteMemoryReport();
  int32_t result = CheckDatabaseChangesAndReload(filesChanged);
  if (result < 0) {
    DebugMsg("WorkingThread: ClamAV cl_loaddbdir: %s", ClamErrorText(result).c_str());
    DebugMsg("WorkingThread: ended abnormaly");
    // An engine that failed its test is missing, not being loaded: scans say so.
    if (result == kSelfTestFailed) bEngineReload = false;
  }
  // ClamAVTempDirectory is given to every new engine as it is created.
  if (DebugOn()) DebugMsg("WorkingThread: LeaveCriticalSection");
  if (result >= 0 && firstLoad) WriteMemoryReport();
  return result;
}

// The reload beside the engine in use: scans go on with it while the new engine is
// built, and EngineLock is held only to swap the two. A negative result other than an
// exception keeps the engine in use. The replaced engine is released after the lock
// is left, when no scan can reach it any more.
int32_t ReloadBesideTheEngineInUse(bool filesChanged) {
  BuiltEngine built;
  int32_t result = CheckDatabaseChangesAndBuild(&built, filesChanged);
  if (result == -1) {
    // As after an exception in the exclusive reload: no scan until a later run loads.
    bEngineReload = true;
    DebugMsg("WorkingThread: ClamAV cl_loaddbdir: %s", ClamErrorText(result).c_str());
    DebugMsg("WorkingThread: ended abnormaly");
    return result;
  }
  if (result < 0) {
    DebugMsg("WorkingThread: ClamAV cl_loaddbdir: %s", ClamErrorText(result).c_str());
    DebugMsg("WorkingThread: reloading of signatures failed, the engine in use stays");
    return result;
  }
  if (result > 0) {
    if (DebugOn()) DebugMsg("WorkingThread: EnterCriticalSection");
    {
      std::lock_guard lock(EngineLock);
      SwapInEngine(&built);
    }
    if (DebugOn()) DebugMsg("WorkingThread: LeaveCriticalSection");
  }
  return result;
}

// An engine load from the folder as it stood before it: counted, and the state that the
// watch sees later changes against when it was tried (a locked folder was not).
void LoadTried(int32_t result, uint32_t startTick, DatabaseFolderState folder,
               DatabaseFolderWatch* watch) {
  CountEngineLoad(result, GetTickCount() - startTick, ClamVersionText());
  if (result != 0) watch->LoadTried(std::move(folder));
}

// One signature reload: beside the engine in use when the setting asks for it and
// there is one, otherwise with scans refused as at the first load; filesChanged when the
// watch saw the database files change, whatever the versions say. True when the body
// run goes on.
bool ReloadSignatures(DatabaseFolderWatch* watch, bool filesChanged) {
  DebugMsg("WorkingThread: start reload of signatures");
  WriteMemoryReport();
  const uint32_t startTick = GetTickCount();
  DatabaseFolderState folder = DatabaseFolderWatch::Look();
  int32_t result = 0;
  if (CurrentSettings()->ConcurrentDatabaseReload && pEngine.load() != nullptr) {
    result = ReloadBesideTheEngineInUse(filesChanged);
    LoadTried(result, startTick, std::move(folder), watch);
    if (result == -1) return false;
  } else {
    result = CheckEngineUnderLock(false, filesChanged);
    LoadTried(result, startTick, std::move(folder), watch);
    if (result < 0) return false;
    bEngineReload = false;
  }
  if (result == 0 && filesChanged) watch->Postpone(std::chrono::steady_clock::now());
  if (result > 0) {
    LogEngineLoaded(startTick, result);
    DebugMsg("WorkingThread: reloading of signatures was successful");
  } else if (result == 0) {
    DebugMsg("WorkingThread: reloading of signatures was not necessary or possible");
  }
  WriteMemoryReport();
  return true;
}

// Sleeps for length, ending early when the filter stops; false when it stops.
bool PauseUnlessStopping(std::chrono::milliseconds length) {
  const auto end = std::chrono::steady_clock::now() + length;
  while (!bStopWorkingThread) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
  }
  return false;
}

// The cache file's saves of one body run: when the cache changed, at most once per
// kCacheSaveInterval.
class CacheSaves {
 public:
  void SaveWhenDue() {
    const auto now = std::chrono::steady_clock::now();
    if (saved_ && now - lastSave_ < kCacheSaveInterval) return;
    if (!SaveVirusCacheFileIfChanged("WorkingThread")) return;
    lastSave_ = now;
    saved_ = true;
  }

 private:
  std::chrono::steady_clock::time_point lastSave_;
  bool saved_ = false;
};

}  // namespace

int HandleQueuedRecords(std::chrono::steady_clock::time_point deadline) {
  const size_t queued = WorkingQueue.Size();
  size_t handled = 0;
  while (handled < queued && std::chrono::steady_clock::now() < deadline) {
    const std::vector<std::unique_ptr<DetectionRecord>> batch =
        WorkingQueue.TakeUpTo(std::min(kRecordBatch, queued - handled));
    if (batch.empty()) break;
    handled += batch.size();
    if (DebugOn()) DebugMsg("WorkingThread: write to statistik file");
    AppendStatisticsLines(batch);
    for (const auto& record : batch) {
      if (record->bNotScanned) continue;  // counted, never cached
      MergeIntoVirusCache(*record);
      ShareDetection(*record);
    }
  }
  if (handled > 0) ListVirusCache();
  // Aged entries leave while the filter runs, not only at the next start.
  ExpireVirusCache(static_cast<int64_t>(std::time(nullptr)));
  TrimVirusCache(CurrentSettings()->MaxCacheEntries, "WorkingThread");
  return static_cast<int>(handled);
}

size_t WriteQueuedRecordsAtStop() {
  HandleQueuedRecords(std::chrono::steady_clock::now() + kStopWriteTime);
  FlushSharedDetections();
  size_t dropped = 0;
  const bool debug = DebugOn();
  while (auto record = WorkingQueue.TryTake()) {
    dropped++;
    if (debug) {
      DebugMsg("TerminateFilter: lost cache entry virus: %s URL: %s", record->szVirusName.c_str(),
               record->szURI.c_str());
    }
  }
  if (dropped > 0) {
    DebugMsg(
        "TerminateFilter: %zu queued detections could not be written within %lld ms, they are "
        "lost",
        dropped, static_cast<long long>(kStopWriteTime.count()));
  }
  return dropped;
}

void WorkingThread() {
  const bool library = UseClamAVLibrary;
  if (DebugOn()) DebugMsg("WorkingThread: started");
  if (MemoryIsShort()) return;

  DatabaseFolderWatch watch;
  if (library) {
    if (hClamAVLibrary == nullptr) return;
    const uint32_t startTick = GetTickCount();
    DatabaseFolderState folder = DatabaseFolderWatch::Look();
    int32_t result = CheckEngineUnderLock(true, false);
    LoadTried(result, startTick, std::move(folder), &watch);
    if (result >= 0) {
      bEngineReload = false;
      LogEngineLoaded(startTick, result);
    }
    // Scans that waited for the start's load go on, with the engine or failing as they
    // would without one.
    EndFirstEngineLoad();
    if (result < 0) return;
  }

  uint32_t counter = 0;
  CacheSaves saves;
  while (!bStopWorkingThread) {
    if (counter % kAliveEvery == 0) WriteAliveLine();
    // The stop writes what is queued then: it need not wait for the tick's end.
    if (!PauseUnlessStopping(kTick)) break;
    counter++;
    HandleQueuedRecords();
    FlushSharedDetections();
    saves.SaveWhenDue();
    if (library) FollowMaxSizeForScanning();
    const uint32_t reloadInterval = CurrentSettings()->ReloadInterval;
    if (library && pEngine.load() == nullptr) counter = reloadInterval;
    // Besides the interval, a change of the database files reloads once they are quiet.
    const auto now = std::chrono::steady_clock::now();
    const bool filesChanged = library && watch.ReloadDue(now);
    if (counter < reloadInterval && !filesChanged) continue;
    counter = 0;
    if (MemoryIsShort()) {
      WriteMemoryReport();
      watch.Postpone(now);
      continue;
    }
    if (!library) continue;

    if (!ReloadSignatures(&watch, filesChanged)) return;
  }

  if (library) {
    if (DebugOn()) DebugMsg("WorkingThread EnterCriticalSection");
    ReleaseEngine();
    if (DebugOn()) DebugMsg("WorkingThread: LeaveCriticalSection");
  }
  if (DebugOn()) DebugMsg("WorkingThread: ended");
}

void WorkingThreadFunc() {
  const bool library = UseClamAVLibrary;
  int pause = 1;
  while (!bStopWorkingThread) {
    if (library) LoadClamAVLibrary();
    GuardedByCrashReport([] { WorkingThread(); },
                         "WorkingThread: error exception in WorkingThreadFunc");
    EndFirstEngineLoad();  // a run that ended before its load leaves no scan waiting
    if (!bStopWorkingThread) PauseUnlessStopping(std::chrono::seconds(pause));
    pause++;
    if (pause > 10) pause = 5;
    if (library) UnloadClamAVLibrary();
  }
}
