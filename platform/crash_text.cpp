// The fault texts of the crash report: fault reason, register dump, stack frames.
#include <ucontext.h>

#include <cinttypes>
#include <cstdio>
#include <iterator>

#include "platform/code_location.h"
#include "platform/fault_guard.h"

namespace platform {
namespace {

// One row of the table below. Both numbers form the key, since code values repeat across signals:
// SEGV_MAPERR, BUS_ADRALN, FPE_INTDIV and ILL_ILLOPC are all 1.
struct CodeText {
  int signal;
  int code;
  const char* text;
};

// The kernel's si_code values for the signals the guard catches, in the words of
// psiginfo.
constexpr CodeText kCodeTexts[] = {
    {SIGSEGV, SEGV_MAPERR, "address not mapped to object"},
    {SIGSEGV, SEGV_ACCERR, "invalid permissions for mapped object"},
    {SIGSEGV, SEGV_BNDERR, "failed address bound checks"},
    {SIGSEGV, SEGV_PKUERR, "access was denied by memory protection keys"},
    {SIGBUS, BUS_ADRALN, "invalid address alignment"},
    {SIGBUS, BUS_ADRERR, "nonexistent physical address"},
    {SIGBUS, BUS_OBJERR, "object-specific hardware error"},
    {SIGBUS, BUS_MCEERR_AR, "hardware memory error consumed on a machine check"},
    {SIGBUS, BUS_MCEERR_AO, "hardware memory error detected in process but not consumed"},
    {SIGFPE, FPE_INTDIV, "integer divide by zero"},
    {SIGFPE, FPE_INTOVF, "integer overflow"},
    {SIGFPE, FPE_FLTDIV, "floating-point divide by zero"},
    {SIGFPE, FPE_FLTOVF, "floating-point overflow"},
    {SIGFPE, FPE_FLTUND, "floating-point underflow"},
    {SIGFPE, FPE_FLTRES, "floating-point inexact result"},
    {SIGFPE, FPE_FLTINV, "floating-point invalid operation"},
    {SIGFPE, FPE_FLTSUB, "subscript out of range"},
    {SIGILL, ILL_ILLOPC, "illegal opcode"},
    {SIGILL, ILL_ILLOPN, "illegal operand"},
    {SIGILL, ILL_ILLADR, "illegal addressing mode"},
    {SIGILL, ILL_ILLTRP, "illegal trap"},
    {SIGILL, ILL_PRVOPC, "privileged opcode"},
    {SIGILL, ILL_PRVREG, "privileged register"},
    {SIGILL, ILL_COPROC, "coprocessor error"},
    {SIGILL, ILL_BADSTK, "internal stack error"},
};

// The longest text for a 64-bit value is 0x, 16 digits and a NUL, 19 bytes in all; 4096 gives
// 0x1000.
std::string Hex(uintptr_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIxPTR, value);
  return text;
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    default: return "signal " + std::to_string(signal);
  }
}

const char* CodeDescription(int signal, int code) {
  for (const CodeText& entry : kCodeTexts) {
    if (entry.signal == signal && entry.code == code) return entry.text;
  }
  // Null lets the caller leave out the bracketed words; the signal name and the address are still
  // reported.
  return nullptr;
}

// Frame 0 of a fault is the faulting instruction; every other address is where a
// call returns to.
std::optional<std::string> FrameText(const ExceptionInfo& info, size_t index) {
  if (index >= info.frames.size()) return std::nullopt;
  const auto address = reinterpret_cast<uintptr_t>(info.frames[index]);
  // For a SIGSEGV, index 0 passes false and index 1 true. With signal 0 the frames belong to a C++
  // exception, so index 0 is a return address too.
  const CodeLocation where = LocateCode(address, index > 0 || info.signal == 0);
  // Without a module the bare address stands in; otherwise the offset counts from the load base,
  // so it does not depend on where the object was loaded.
  std::string text = where.module.empty() ? Hex(address) : where.module + "+" + Hex(where.moduleOffset);
  if (!where.function.empty()) text += " " + where.function + "+" + Hex(where.functionOffset);
  return text;
}

// Index of the frame GetNextStackTraceString gives next. It is kept per thread, so threads can
// list stacks at the same time, but two listings on one thread would share it.
thread_local size_t tNextFrame = 0;

}  // namespace

// The text grows from left to right: signal, description if known, fault address, place of the
// instruction, function if named. A C++ exception has signal 0 and brings its own text instead.
std::optional<std::string> GetFaultReason(const ExceptionInfo& info) {
  if (info.signal == 0) {
    if (info.exceptionText.empty()) return std::nullopt;
    return info.exceptionText;
  }
  std::string text = SignalName(info.signal);
  if (const char* description = CodeDescription(info.signal, info.code)) {
    text += std::string(" (") + description + ")";
  }
  text += " at address " + Hex(reinterpret_cast<uintptr_t>(info.faultAddress));
  const auto ip = reinterpret_cast<uintptr_t>(info.instructionAddress);
  const CodeLocation where = LocateCode(ip, false);
  // A call through a null function pointer ends up here: no module holds address 0, so the raw
  // instruction address is given.
  if (where.module.empty()) {
    text += " at instruction " + Hex(ip);
  } else {
    text += " in module " + where.module + " at offset " + Hex(where.moduleOffset);
  }
  if (!where.function.empty()) text += " (" + where.function + ")";
  return text;
}

std::optional<std::string> GetRegisterString(const ExceptionInfo& info) {
#if defined(__x86_64__)
  struct Register {
    const char* name;
    int index;
  };
  static constexpr Register kRegisters[] = {
      {"RAX", REG_RAX}, {"RBX", REG_RBX}, {"RCX", REG_RCX}, {"RDX", REG_RDX},
      {"RSI", REG_RSI}, {"RDI", REG_RDI}, {"RBP", REG_RBP}, {"RSP", REG_RSP},
      {"R8", REG_R8},   {"R9", REG_R9},   {"R10", REG_R10}, {"R11", REG_R11},
      {"R12", REG_R12}, {"R13", REG_R13}, {"R14", REG_R14}, {"R15", REG_R15},
      {"RIP", REG_RIP},
  };
  // The REG_ indexes used below need a full set of NGREG values. A C++ exception carries no
  // registers and so gets no dump.
  if (info.registers.size() < NGREG) return std::nullopt;
  std::string text;
  char item[40];
  for (const Register& r : kRegisters) {
    // The longest item, such as R10= with 16 digits and a space, takes 21 characters. The space
    // also separates the last one from EFLAGS.
    std::snprintf(item, sizeof item, "%s=%016" PRIx64 " ", r.name, info.registers[r.index]);
    text += item;
  }
  std::snprintf(item, sizeof item, "EFLAGS=%08" PRIx64, info.registers[REG_EFL]);
  return text + item;
#else
  (void)info;
  return std::nullopt;
#endif
}

std::optional<std::string> GetFirstStackTraceString(uint32_t /*options*/,
                                                    const ExceptionInfo& info) {
  tNextFrame = 1;
  return FrameText(info, 0);
}

// Needs a GetFirstStackTraceString before it, on the same thread and with the same info.
std::optional<std::string> GetNextStackTraceString(uint32_t /*options*/,
                                                   const ExceptionInfo& info) {
  std::optional<std::string> text = FrameText(info, tNextFrame);
  // Not moved at the end of the stack, so further calls keep returning nothing.
  if (text) ++tNextFrame;
  return text;
}

}  // namespace platform
