/*
 * Raises each kind of fault from a function of its own, kept out of line so that it has a frame to
 * be named by. The operands are volatile globals, so the compiler must read them at run time and
 * can neither foresee the fault nor remove it. Two cases need a specially prepared page, which is
 * mapped on first use and kept for later calls.
 */
#include "tests/platform/fault_guard/faults.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "tests/platform/fault_guard/fault_module.h"

namespace faults {
namespace {

int* volatile gNull = nullptr;
volatile int gZero = 0;
volatile int gSink = 0;
const char* volatile gNullText = nullptr;
void (*volatile gNullFunction)() = nullptr;
volatile bool gStopRecursion = false;

// One page of a file, mapped, after the file was cut to nothing: reading it is SIGBUS.
struct TruncatedMapping {
  volatile char* page = nullptr;
  TruncatedMapping() {
    char path[] = "/tmp/fault_guard_bus_XXXXXX";
    // The order matters: the unlinked file lives on through fd, is grown to one page, mapped, and
    // only then cut to nothing. The mapping outlasts close(fd), but no file content lies behind
    // it.
    const int fd = mkstemp(path);
    if (fd < 0) std::abort();
    unlink(path);
    const long size = sysconf(_SC_PAGESIZE);
    if (ftruncate(fd, size) != 0) std::abort();
    void* memory = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED || ftruncate(fd, 0) != 0) std::abort();
    close(fd);
    page = static_cast<volatile char*>(memory);
  }
};

// Each call uses at least 512 bytes of stack. Adding frame[0] after the inner call keeps it from
// becoming a tail call, which would loop without using up the stack.
__attribute__((noinline)) int Recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (gStopRecursion) return depth;
  return Recurse(depth + 1) + frame[0];
}

}  // namespace

__attribute__((noinline)) void WriteThroughNull() { *gNull = 1; }

__attribute__((noinline)) void DivideByZero() { gSink = 10 / gZero; }

__attribute__((noinline)) void ExecuteIllegalInstruction() { __builtin_trap(); }

__attribute__((noinline)) void ReadTruncatedMapping() {
  static TruncatedMapping mapping;
  gSink = mapping.page[0];
}

__attribute__((noinline)) void StrlenOfNull() { gSink = static_cast<int>(std::strlen(gNullText)); }

__attribute__((noinline)) void CallNullFunction() {
  gNullFunction();
  gSink = 0;  // keeps the call from being a tail call
}

__attribute__((noinline)) void CallDataAsFunction() {
  // The page may be read and written but not executed, so the jump to it faults on fetching the
  // instruction.
  static void (*const volatile data)() = [] {
    void* page = mmap(nullptr, static_cast<size_t>(sysconf(_SC_PAGESIZE)), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) std::abort();
    return reinterpret_cast<void (*)()>(page);
  }();
  data();
  gSink = 0;  // keeps the call from being a tail call
}

__attribute__((noinline)) void WriteNullInModule() { fault_module::WriteThrough(gNull); }

__attribute__((noinline)) void WriteNullThroughModule() { fault_module::Invoke(WriteThroughNull); }

__attribute__((noinline)) void ThrowRuntimeError() { throw std::runtime_error("deliberate"); }

__attribute__((noinline)) void OverflowTheStack() { gSink = Recurse(0); }

// The limit holds for the whole process from here on, which suits a process about to die.
void WithoutCoreFile(void (*fault)()) {
  const rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  fault();
}

}  // namespace faults
