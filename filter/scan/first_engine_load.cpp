/*
 * Scans block on a condition variable while one pending flag is up; lowering it wakes them all,
 * and without a begin call nobody waits.
 */
#include "filter/scan/first_engine_load.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

std::mutex FirstLoadLock;
std::condition_variable FirstLoadEnded;
// Written under FirstLoadLock; read without it to let scans past at no cost once it ended.
std::atomic<bool> bFirstLoadPending{false};

}  // namespace

void BeginFirstEngineLoad() {
  std::lock_guard lock(FirstLoadLock);
  bFirstLoadPending = true;
}

void EndFirstEngineLoad() {
  {
    std::lock_guard lock(FirstLoadLock);
    // A repeated call ends here, with nobody to wake.
    if (!bFirstLoadPending) return;
    bFirstLoadPending = false;
  }
  FirstLoadEnded.notify_all();
}

bool WaitForFirstEngineLoad(std::chrono::milliseconds limit) {
  if (!bFirstLoadPending) return true;
  std::unique_lock lock(FirstLoadLock);
  const auto ended = [] { return !bFirstLoadPending.load(); };
  // A MaxScanTime of 0 arrives here as zero and waits without a deadline.
  if (limit.count() <= 0) {
    FirstLoadEnded.wait(lock, ended);
    return true;
  }
  // Gives the flag's state at the timeout, so a load ending just then still counts.
  return FirstLoadEnded.wait_for(lock, limit, ended);
}

bool FirstEngineLoadPending() { return bFirstLoadPending; }
