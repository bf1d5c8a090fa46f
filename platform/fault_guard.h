// The structured-exception guard: runs a body; a C++ exception or a synchronous
// fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL) raised inside it on the same thread is
// passed to an exception filter, then the guard's handler runs.
//
// A fault becomes a C++ exception (HardwareFault) thrown from the signal handler,
// so RAII releases locks held in the body. Code that may fault is compiled with
// -fnon-call-exceptions. A fault outside every guard goes to the handler that was
// installed before ours, so the process's own crash behaviour stays.
#pragma once

#include <csignal>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "platform/export.h"

constexpr int EXCEPTION_EXECUTE_HANDLER = 1;
constexpr int EXCEPTION_CONTINUE_SEARCH = 0;
constexpr int EXCEPTION_CONTINUE_EXECUTION = -1;

namespace platform {

// What is known of one fault: the stand-in for EXCEPTION_POINTERS.
struct ExceptionInfo {
  int signal = 0;  // 0 for a C++ exception
  int code = 0;    // si_code of the signal
  void* faultAddress = nullptr;
  void* instructionAddress = nullptr;
  std::string exceptionText;          // C++ exception: type and what()
  std::vector<uint64_t> registers;    // general registers from the signal context
  std::vector<void*> frames;          // return addresses, innermost first
};

// Thrown by the signal handler inside a guard.
struct HardwareFault : std::exception {
  ExceptionInfo info;
  const char* what() const noexcept override { return "hardware fault"; }
};

// Keeps faults on this thread turned into HardwareFault while it lives. Installs
// the process's signal handlers once and this thread's alternate signal stack.
class PLATFORM_API GuardScope {
 public:
  GuardScope();
  ~GuardScope();
  GuardScope(const GuardScope&) = delete;
  GuardScope& operator=(const GuardScope&) = delete;
};

// The info of the exception being handled (call inside a catch block).
PLATFORM_API ExceptionInfo CurrentExceptionInfo();

// Runs body(). When it completes, returns true. When an exception escapes it,
// calls filter(const ExceptionInfo&): EXCEPTION_EXECUTE_HANDLER runs handler() and
// returns false; EXCEPTION_CONTINUE_SEARCH lets the exception go on to an outer guard.
template <class Body, class Filter, class Handler>
bool Guarded(Body&& body, Filter&& filter, Handler&& handler) {
  {
    GuardScope scope;
    try {
      body();
      return true;
    } catch (...) {
      ExceptionInfo info = CurrentExceptionInfo();
      if (filter(static_cast<const ExceptionInfo&>(info)) == EXCEPTION_CONTINUE_SEARCH) throw;
    }
  }
  handler();
  return false;
}

// Texts of a fault for the crash report. Each yields nothing when it has no text.
// The fault reason: signal, code, faulting address, module and offset.
PLATFORM_API std::optional<std::string> GetFaultReason(const ExceptionInfo& info);
// The register dump from the signal context.
PLATFORM_API std::optional<std::string> GetRegisterString(const ExceptionInfo& info);
// The stack, frame by frame with demangled names: the first frame, then each next
// one (nothing after the last). Iteration state is per thread.
PLATFORM_API std::optional<std::string> GetFirstStackTraceString(uint32_t options,
                                                                 const ExceptionInfo& info);
PLATFORM_API std::optional<std::string> GetNextStackTraceString(uint32_t options,
                                                                const ExceptionInfo& info);

}  // namespace platform
