// The crash report: the one exception filter of every guarded place.
#include "filter/core/crash_report.h"

std::atomic<uint32_t> CrashPrintFaultReason{1};
std::atomic<uint32_t> CrashPrintStackTrace{1};
std::atomic<uint32_t> CrashPrintRegisters{1};
std::atomic<uint32_t> CrashStackWalkOptions{0};
std::atomic<uint32_t> CrashPassExceptionOn{0};

namespace {

// Set while this thread writes a report: a fault inside it starts no other.
thread_local bool tInReport = false;

}  // namespace

int CrashReport(const platform::ExceptionInfo& info) {
  int verdict = CrashPassExceptionOn == 1 ? EXCEPTION_CONTINUE_SEARCH : EXCEPTION_EXECUTE_HANDLER;
  if (tInReport) return verdict;
  tInReport = true;
  try {
    if (CrashPrintFaultReason == 1) {
      if (auto text = platform::GetFaultReason(info)) DebugMsg("Torvane: %s", text->c_str());
    }
    if (CrashPrintRegisters == 1) {
      if (auto text = platform::GetRegisterString(info)) DebugMsg("Torvane: %s", text->c_str());
    }
    if (CrashPrintStackTrace == 1) {
      uint32_t options = CrashStackWalkOptions;
      for (auto frame = platform::GetFirstStackTraceString(options, info); frame;
           frame = platform::GetNextStackTraceString(options, info)) {
        DebugMsg("Torvane: %s", frame->c_str());
      }
    }
  } catch (...) {
    // What could not be logged is skipped; the verdict stays.
  }
  tInReport = false;
  return verdict;
}
