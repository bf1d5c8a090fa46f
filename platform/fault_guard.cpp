#include "platform/fault_guard.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <new>
#include <typeinfo>
#include <utility>

#include "platform/code_location.h"
#include "platform/stack_walk.h"

namespace platform {
namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr size_t kAltStackSize = 64 * 1024;

std::once_flag gInstallOnce;
// The handlers that were there before ours, in the order of kFaultSignals.
struct sigaction gPrevious[std::size(kFaultSignals)];

// Read by the signal handler: initial-exec, so that reading it never allocates.
__attribute__((tls_model("initial-exec"))) thread_local int tGuardDepth = 0;

// This thread's alternate signal stack, so that a fault from a stack overflow can be
// handled. A thread that already has one keeps it. Below the stack lies a guard page:
// a handler that overflows it kills the process instead of writing over memory.
class AltStack {
 public:
  AltStack() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* memory = mmap(nullptr, kAltStackSize + page, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return;
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(memory) + page;
    stack.ss_size = kAltStackSize;
    if (mprotect(memory, page, PROT_NONE) != 0 || sigaltstack(&stack, nullptr) != 0) {
      munmap(memory, kAltStackSize + page);
      return;
    }
    memory_ = memory;
    top_ = stack.ss_sp;
    size_ = kAltStackSize + page;
  }

  ~AltStack() {
    if (!memory_) return;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == top_) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
    }
    munmap(memory_, size_);
  }

  AltStack(const AltStack&) = delete;
  AltStack& operator=(const AltStack&) = delete;

 private:
  void* memory_ = nullptr;
  void* top_ = nullptr;
  size_t size_ = 0;
};

void EnsureAltStack() { [[maybe_unused]] thread_local AltStack stack; }

// The memory the next fault on this thread is thrown in: a throw expression would
// allocate it in the handler, with malloc. It is set aside (by the C++ runtime, so that
// the runtime can free it once the exception is handled) by each guard that finds none.
// Read by the signal handler: initial-exec, so that reading it never allocates.
__attribute__((tls_model("initial-exec"))) thread_local void* tFaultMemory = nullptr;

// Frees what is set aside when the thread ends.
struct FaultMemoryOwner {
  ~FaultMemoryOwner() {
    if (tFaultMemory != nullptr) abi::__cxa_free_exception(std::exchange(tFaultMemory, nullptr));
  }
};

void SetAsideFaultMemory() {
  [[maybe_unused]] thread_local FaultMemoryOwner owner;
  if (tFaultMemory == nullptr) tFaultMemory = abi::__cxa_allocate_exception(sizeof(HardwareFault));
}

// Throws record as a HardwareFault in the memory set aside; what the C++ runtime does for
// a throw expression, without its allocation. Only a fault raised while the last one is
// still being handled, before another guard began, finds none and allocates.
[[noreturn]] void ThrowFault(const FaultRecord& record) {
  void* memory = std::exchange(tFaultMemory, nullptr);
  if (memory == nullptr) memory = abi::__cxa_allocate_exception(sizeof(HardwareFault));
  auto* fault = new (memory) HardwareFault;
  fault->record = record;
  abi::__cxa_throw(fault, const_cast<std::type_info*>(&typeid(HardwareFault)),
                   [](void* thrown) { static_cast<HardwareFault*>(thrown)->~HardwareFault(); });
}

const struct sigaction& PreviousAction(int signal) {
  size_t i = 0;
  while (i + 1 < std::size(kFaultSignals) && kFaultSignals[i] != signal) ++i;
  return gPrevious[i];
}

void SetDefaultAction(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

// A signal that is not ours to turn into an exception goes where it would have gone
// without us. A fault recurs when the handler returns, so the default action then
// kills the process with the signal; a signal sent by kill() is sent again.
void PassOn(int signal, siginfo_t* si, void* context) {
  const struct sigaction& previous = PreviousAction(signal);
  const bool sent = si->si_code <= 0;
  if (previous.sa_handler == SIG_IGN && sent) return;
  if (previous.sa_handler == SIG_DFL || previous.sa_handler == SIG_IGN) {
    SetDefaultAction(signal);
    if (sent) raise(signal);
    return;
  }
  if (previous.sa_flags & SA_RESETHAND) SetDefaultAction(signal);
  sigset_t mask = previous.sa_mask;
  if (!(previous.sa_flags & SA_NODEFER)) sigaddset(&mask, signal);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &mask, &old);
  if (previous.sa_flags & SA_SIGINFO) {
    previous.sa_sigaction(signal, si, context);
  } else {
    previous.sa_handler(signal);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

#if defined(__x86_64__)
uintptr_t StackPointer(const ucontext_t* uc) { return uc->uc_mcontext.gregs[REG_RSP]; }

static_assert(NGREG <= kMaxFaultRegisters);

void CopyRegisters(const ucontext_t* uc, FaultRecord& record) {
  const greg_t* gregs = uc->uc_mcontext.gregs;
  std::copy(gregs, gregs + NGREG, record.registers);
  record.registerCount = NGREG;
  record.instructionAddress = reinterpret_cast<void*>(gregs[REG_RIP]);
}

// True when a loaded object maps address; safe in a signal handler.
bool IsInLoadedObject(uintptr_t address) {
  dl_find_object found{};
  return _dl_find_object(reinterpret_cast<void*>(address), &found) == 0;
}

// A call (or tail call) through a bad function pointer faults on fetching the
// instruction, at an address no unwind table covers, so nothing could unwind from
// there. The return address is still on top of the stack: the unwinders are made to
// start from the call instruction instead, as if the call itself had faulted.
void StartUnwindAtCaller(int signal, const siginfo_t* si, ucontext_t* uc) {
  greg_t* gregs = uc->uc_mcontext.gregs;
  if (signal != SIGSEGV || si->si_addr != reinterpret_cast<void*>(gregs[REG_RIP]) ||
      IsInLoadedObject(reinterpret_cast<uintptr_t>(si->si_addr))) {
    return;
  }
  const uintptr_t returnAddress = *reinterpret_cast<const uintptr_t*>(gregs[REG_RSP]);
  if (!IsInLoadedObject(returnAddress)) return;
  gregs[REG_RIP] = static_cast<greg_t>(returnAddress - 1);
  gregs[REG_RSP] += sizeof(uintptr_t);
}
#else
uintptr_t StackPointer(const ucontext_t*) { return 0; }
void CopyRegisters(const ucontext_t*, FaultRecord&) {}
void StartUnwindAtCaller(int, const siginfo_t*, ucontext_t*) {}
#endif

// True when the fault hit the fault handler itself (or the unwinder it started):
// the interrupted code ran on this thread's alternate stack.
bool InterruptedOnAltStack(const ucontext_t* uc) {
  stack_t stack{};
  if (sigaltstack(nullptr, &stack) != 0 || (stack.ss_flags & SS_DISABLE)) return false;
  const uintptr_t base = reinterpret_cast<uintptr_t>(stack.ss_sp);
  const uintptr_t sp = StackPointer(uc);
  return sp >= base && sp <= base + stack.ss_size;
}

// Everything from here to the throw runs on the alternate stack and must neither
// allocate nor take a lock: the fault may have hit the allocator holding its own.
void OnFault(int signal, siginfo_t* si, void* context) {
  EndStackWalkOnFault();
  auto* uc = static_cast<ucontext_t*>(context);
  // Only a fault the kernel raised for the instruction at hand is synchronous and may
  // become an exception; a signal sent from outside can arrive anywhere.
  if (tGuardDepth <= 0 || si->si_code <= 0 || InterruptedOnAltStack(uc)) {
    PassOn(signal, si, context);
    return;
  }
  FaultRecord record;
  record.signal = signal;
  record.code = si->si_code;
  record.faultAddress = si->si_addr;
  CopyRegisters(uc, record);
  StartUnwindAtCaller(signal, si, uc);
  record.frameCount = WalkSignalStack(uc, record.frames, kMaxFaultFrames);
  if (record.registerCount == 0 && record.frameCount > 0) {
    record.instructionAddress = record.frames[0];
  } else if (record.frameCount == 0 || record.frames[0] != record.instructionAddress) {
    // The faulting instruction leads, even where no unwinder could start from it.
    std::copy_backward(record.frames,
                       record.frames + std::min(record.frameCount, kMaxFaultFrames - 1),
                       record.frames + std::min(record.frameCount + 1, kMaxFaultFrames));
    record.frames[0] = record.instructionAddress;
    record.frameCount = std::min(record.frameCount + 1, kMaxFaultFrames);
  }
  ThrowFault(record);
}

void InstallHandlers() {
  PrepareStackWalks();
  struct sigaction action {};
  action.sa_sigaction = OnFault;
  // SA_NODEFER: the handler leaves by throwing, never by returning, so the signal
  // would otherwise stay blocked and the next fault on this thread would kill.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < std::size(kFaultSignals); ++i) {
    sigaction(kFaultSignals[i], nullptr, &gPrevious[i]);
    sigaction(kFaultSignals[i], &action, nullptr);
  }
}

}  // namespace

GuardScope::GuardScope() {
  std::call_once(gInstallOnce, InstallHandlers);
  EnsureAltStack();
  SetAsideFaultMemory();
  ++tGuardDepth;
}

GuardScope::~GuardScope() { --tGuardDepth; }

ExceptionInfo CurrentExceptionInfo() {
  ExceptionInfo info;
  if (!std::current_exception()) {
    info.exceptionText = "unknown C++ exception";
  } else {
    try {
      throw;
    } catch (const HardwareFault& fault) {
      const FaultRecord& record = fault.record;
      info.signal = record.signal;
      info.code = record.code;
      info.faultAddress = record.faultAddress;
      info.instructionAddress = record.instructionAddress;
      info.registers.assign(record.registers, record.registers + record.registerCount);
      info.frames.assign(record.frames, record.frames + record.frameCount);
      return info;
    } catch (const std::exception& e) {
      info.exceptionText = "C++ exception " + Demangle(typeid(e).name()) + ": " + e.what();
    } catch (...) {
      info.exceptionText = "unknown C++ exception";
    }
  }
  void* frames[kMaxFaultFrames];
  info.frames.assign(frames, frames + WalkCurrentStack(0, frames, kMaxFaultFrames));
  return info;
}

}  // namespace platform
