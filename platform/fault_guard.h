// The structured-exception guard: runs a body; a C++ exception or a synchronous
// fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL) raised inside it on the same thread is
// passed to an exception filter, then the guard's handler runs.
//
// A fault becomes a C++ exception (HardwareFault) thrown from the signal handler,
// so RAII releases locks held in the body. Code that may fault is compiled with
// -fnon-call-exceptions. The handler records the fault in fixed arrays and throws it
// from memory set aside before; it neither allocates nor takes a lock. A fault outside
// every guard goes to the handler that was installed before ours, so the process's own
// crash behaviour stays.
//
// A cleanup around a call to a function declared not to throw (the C library's, such as
// memcpy or strlen) is left out by the compiler: a fault inside such a call unwinds past
// the destructors of the calling frame without running them.
#pragma once

#include <csignal>
#include <cstddef>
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

constexpr size_t kMaxFaultFrames = 64;
constexpr size_t kMaxFaultRegisters = 32;

// What the signal handler records of a fault. The handler fills it on the thread's
// alternate signal stack without allocating or taking a lock, so that a fault inside
// the allocator (which is what heap damage looks like) cannot deadlock it; everything
// else is made from it after the handler has left.
struct FaultRecord {
  int signal = 0;
  int code = 0;  // si_code of the signal
  void* faultAddress = nullptr;
  void* instructionAddress = nullptr;
  uint64_t registers[kMaxFaultRegisters] = {};  // general registers from the signal context
  size_t registerCount = 0;
  void* frames[kMaxFaultFrames] = {};  // the faulting instruction, then return addresses
  size_t frameCount = 0;
};

// What is known of one fault: the stand-in for EXCEPTION_POINTERS.
struct ExceptionInfo {
  int signal = 0;  // 0 for a C++ exception
  int code = 0;    // si_code of the signal
  void* faultAddress = nullptr;
  void* instructionAddress = nullptr;
  std::string exceptionText;        // C++ exception: type and what()
  std::vector<uint64_t> registers;  // general registers from the signal context
  std::vector<void*> frames;        // return addresses, innermost first
};

// Thrown by the signal handler inside a guard, from memory set aside beforehand.
struct HardwareFault : std::exception {
  FaultRecord record;
  const char* what() const noexcept override { return "hardware fault"; }
};

// Keeps faults on this thread turned into HardwareFault while it lives. Installs
// the process's signal handlers once, this thread's alternate signal stack, and sets
// aside the memory the next fault on this thread is thrown in.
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
