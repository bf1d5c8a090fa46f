// Placeholder until the working thread's body lands: the loop with its tick and
// stop flag.
#include "filter/cache/working_thread.h"

#include <chrono>
#include <thread>

#include "filter/entry/filter_state.h"
#include "filter/log/crash_report.h"

void WorkingThread() {
  while (bStopWorkingThread == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void WorkingThreadFunc() {
  while (bStopWorkingThread == 0) {
    GuardedByCrashReport(WorkingThread, "WorkingThread: error exception in WorkingThreadFunc");
  }
}
