// The scan in library mode: one cl_scanfile call on the engine in use, with
// EngineLock shared, so that scans run side by side.
#include "filter/scan/library_scan.h"

#include <chrono>
#include <cstring>
#include <shared_mutex>
#include <string>

#include "filter/core/crash_report.h"
#include "filter/core/debug_msg.h"
#include "filter/core/settings.h"
#include "filter/scan/engine_library.h"
#include "filter/scan/first_engine_load.h"
#include "filter/scan/scan_file_copy.h"
#include "filter/scan/scan_verdict.h"
#include "platform/tick_count.h"

namespace {

// The refusal when no engine can be used: a failed scan.
bool RefuseWithoutEngine(RawData* pRawData) {
  if (bEngineReload) {
    DebugMsg("DoVirusScan: warning engine would be reloaded, data could not be scanned");
    return RecordScanFailure(pRawData, "EngineReloading");
  }
  DebugMsg("DoVirusScan: error engine == NULL, data could not be scanned");
  return RecordScanFailure(pRawData, "NoEngine");
}

// Right after the start the engine is not loaded yet: the scan waits for the first load
// (at most MaxScanTime), which ends in an engine or in a failed scan as at any other time.
void WaitForTheFirstLoad(RawData* pRawData, bool trace) {
  const uint32_t startTick = GetTickCount();
  const std::chrono::seconds limit(RequestSettings(pRawData).MaxScanTime);
  if (trace) DebugMsg("DoVirusScan: the engine is being loaded after the start, the scan waits");
  const bool ended = WaitForFirstEngineLoad(limit);
  const unsigned long waited = static_cast<unsigned long>(GetTickCount() - startTick);
  if (!ended) {
    DebugMsg("DoVirusScan: warning the engine's first load did not end within %lu (ms)", waited);
  } else if (trace) {
    DebugMsg("DoVirusScan: the engine's first load ended after %lu (ms) of waiting", waited);
  }
}

}  // namespace

bool ScanInLibraryMode(RawData* pRawData) {
  const bool trace = DebugOn() || pRawData->bSessionDebug;
  unsigned long scanned = 0;
  const uint32_t startTick = GetTickCount();
  if (FirstEngineLoadPending()) WaitForTheFirstLoad(pRawData, trace);
  if (pEngine.load() == nullptr || bEngineReload) return RefuseWithoutEngine(pRawData);

  if (trace) {
    DebugMsg("DoVirusScan: use filename: %s for scanning", pRawData->szFilename);
    DebugMsg("DoVirusScan: EnterCriticalSection");
  }
  std::shared_lock lock(EngineLock);
  cl_engine* engine = pEngine.load();
  if (engine == nullptr) {
    lock.unlock();
    return RefuseWithoutEngine(pRawData);
  }
  const uint64_t generation = EngineGeneration();

  int result = kScanClean;
  // Copied while the lock is held: the name and the text live in the engine library.
  std::string virusName;
  std::string errorText;
  const bool completed = GuardedByCrashReport(
      [&] {
        const char* name = nullptr;
        result = ClamScanFile(pRawData->szFilename, &name, &scanned, engine);
        if (result == kScanVirus || result == kScanLimitsExceeded) {
          virusName = name ? name : "unknown";
        } else if (result != kScanClean) {
          errorText = ClamErrorText(result);
        }
      },
      "DoVirusScan: error exception in cl_scanfile, we unload the engine now.");
  if (trace) DebugMsg("DoVirusScan: LeaveCriticalSection");
  lock.unlock();
  if (!completed) {
    // Other scans may still be inside the engine: it goes once they have left.
    ReleaseFaultedEngine(generation);
    KeepScanFileCopy(pRawData, ".corrupt");
    return RecordScanFailure(pRawData, "EngineException");
  }

  if (result == kScanVirus) {
    RecordVirusFound(pRawData, virusName.c_str());
  } else if (result == kScanLimitsExceeded) {
    return RecordLimitsExceeded(pRawData, virusName.c_str(), startTick);
  } else if (result == kScanClean) {
    RecordScanClean(pRawData);
    DebugMsg("DoVirusScan: No virus detected. Scan takes: %lu (ms) %s -> %s.",
             static_cast<unsigned long>(GetTickCount() - startTick), pRawData->szFilename,
             pRawData->szURL.c_str());
  } else {
    DebugMsg("DoVirusScan: error: %d %s. Scan takes %lu (ms)", result, errorText.c_str(),
             static_cast<unsigned long>(GetTickCount() - startTick));
    DebugMsg("DoVirusScan: error: %s -> %s", pRawData->szFilename, pRawData->szURL.c_str());
    KeepScanFileCopy(pRawData, ".error");
    return RecordScanFailure(pRawData, "EngineError");
  }
  if (trace) {
    long double kilobytes = static_cast<long double>(scanned) * 4096 / 1024;
    DebugMsg("DoVirusScan: Data scanned: %2.2Lf kB", kilobytes);
  }
  return true;
}
