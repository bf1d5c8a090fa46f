// TerminateFilter: stops both threads, saves the cache and writes the last lines.
#include "filter/cache/virus_cache.h"
#include "filter/clamd/clamd_pool.h"
#include "filter/core/debug_msg.h"
#include "filter/core/filter_counters.h"
#include "filter/core/reservation_pool.h"
#include "filter/core/settings.h"
#include "filter/entry/lifecycle.h"
#include "filter/exceptions/uri_exceptions.h"
#include "filter/log/debugging_thread.h"
#include "filter/redis/shared_virus_cache.h"
#include "filter/scan/engine_library.h"
#include "filter/scan/first_engine_load.h"
#include "filter/worker/working_thread.h"
#include "platform/last_error.h"

namespace {

// Waits for a thread and logs the wait result; returns the result.
uint32_t WaitAndLog(std::unique_ptr<ThreadHandle>& handle) {
  // A thread that was never created has a null handle and is reported as a failed wait, so
  // shutdown goes on without it.
  uint32_t result = handle ? handle->Wait(5000) : WAIT_FAILED;
  // Gives the WAIT_FAILED case below a matching error text instead of one left by an earlier call.
  if (!handle) SetLastError(ERROR_INVALID_HANDLE);
  switch (result) {
    case WAIT_OBJECT_0:
      if (DebugOn()) DebugMsg("TerminateFilter: The state of the specified object is signaled.");
      break;
    case WAIT_ABANDONED:
      if (DebugOn()) {
        DebugMsg(
            "TerminateFilter: The specified object is a mutex object that was not released by "
            "the thread that owned the mutex object before the owning thread terminated. "
            "Ownership of the mutex object is granted to the calling thread, and the mutex is "
            "set to nonsignaled.");
      }
      break;
    case WAIT_TIMEOUT:
      DebugMsg(
          "TerminateFilter: The time-out interval elapsed, and the object's state is "
          "nonsignaled.");
      break;
    case WAIT_FAILED:
      DebugMsg("TerminateFilter: error %s", LastErrorText().c_str());
      break;
    default:
      DebugMsg("TerminateFilter: Hopefully never come here, please");
      break;
  }
  handle.reset();  // a thread still running is left to run on
  return result;
}

}  // namespace

BOOL StopFilter(DWORD /*dwFlags*/) {
  if (DebugOn()) DebugMsg("TerminateFilter: shutdown requested");
  SetFilterRunning(false);

  bStopWorkingThread = 1;
  EndFirstEngineLoad();  // no scan waits for a load that the stop cuts short
  if (DebugOn()) DebugMsg("TerminateFilter: Wait for working thread.");
  WaitAndLog(hWorkingThread);
  if (DebugOn()) {
    DebugMsg("TerminateFilter: working thread destroyed");
    DebugMsg("TerminateFilter: empty queue");
  }

  // What request threads queued before the stop reaches the statistics and the cache.
  WriteQueuedRecordsAtStop();
  StopSharedVirusCache();
  StopClamdPool();

  if (DebugOn()) {
    DebugMsg("TerminateFilter: save and empty the cache");
    DebugMsg("TerminateFilter: found %d entries in MyVirusCache", VirusCacheEntryCount());
  }
  SaveVirusCacheFileIfChanged("TerminateFilter");

  if (DebugOn()) DebugMsg("TerminateFilter: clear all entries in MyVirusCache");
  ClearVirusCache();
  ClearURIExceptions();
  DropKeptReservations();

  // EngineLock stays: a scan may still wait for it or hold it (it is never destroyed).
  if (DebugOn()) DebugMsg("TerminateFilter: DeleteCriticalSections");

  if (DebugOn()) {
    DebugMsg("TerminateFilter: shutdown completed");
    DebugMsg("TerminateFilter: Wait for debugging thread.");
  }
  bStopDebuggingThread = 1;
  WaitAndLog(hDebuggingThread);
  if (DebugOn()) {
    DebugMsg("TerminateFilter: debugging thread destroyed");
    DebugMsg("TerminateFilter: empty debugging queue");
  }

  DrainLogQueueToFile();
  return TRUE;
}
