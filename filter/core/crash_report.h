// The crash report: the exception filter of every guarded place.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "filter/core/debug_msg.h"
#include "platform/fault_guard.h"

extern std::atomic<uint32_t> CrashPrintFaultReason;
extern std::atomic<uint32_t> CrashPrintStackTrace;
extern std::atomic<uint32_t> CrashPrintRegisters;
extern std::atomic<uint32_t> CrashStackWalkOptions;
extern std::atomic<uint32_t> CrashPassExceptionOn;

// Logs the fault as the switches ask; returns EXCEPTION_EXECUTE_HANDLER, or
// EXCEPTION_CONTINUE_SEARCH when the pass-on switch is 1.
int CrashReport(const platform::ExceptionInfo& info);

// Runs body in a guard whose filter is the crash report; on a caught fault logs
// handlerLine (always) and runs onFault. Returns true when body completed.
template <class Body, class OnFault>
bool GuardedByCrashReport(Body&& body, const char* handlerLine, OnFault&& onFault) {
  return platform::Guarded(std::forward<Body>(body), CrashReport, [&] {
    DebugMsg("%s", handlerLine);
    onFault();
  });
}

template <class Body>
bool GuardedByCrashReport(Body&& body, const char* handlerLine) {
  return GuardedByCrashReport(std::forward<Body>(body), handlerLine, [] {});
}
