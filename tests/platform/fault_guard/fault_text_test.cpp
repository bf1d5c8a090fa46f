// The crash report's texts: fault reason, register dump and stack frames.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault_guard.h"
#include "tests/platform/fault_guard/faults.h"
#include "tests/platform/fault_guard/frame_texts.h"

namespace {

using platform::ExceptionInfo;

// The info the filter of a guard around body sees.
ExceptionInfo InfoOf(void (*body)()) {
  // Stays default-constructed, with no fault in it, if body returns normally. As body is a plain
  // function pointer, callers can pass lambdas only if these capture nothing.
  ExceptionInfo seen;
  platform::Guarded(
      body,
      [&](const ExceptionInfo& info) {
        seen = info;
        return EXCEPTION_EXECUTE_HANDLER;
      },
      [] {});
  return seen;
}

std::string Hex(uintptr_t value) {
  // Large enough for a 64-bit value: "0x", 16 digits and the terminator take 19 characters. No
  // leading zeros are written, as in the texts it is compared with.
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIxPTR, value);
  return text;
}

TEST(FaultTextTest, RegisterDumpOfTheFaultingInstruction) {
  const ExceptionInfo info = InfoOf(faults::WriteThroughNull);
  const std::optional<std::string> registers = platform::GetRegisterString(info);
  ASSERT_TRUE(registers);
  // regex_match must match the whole dump, so this fixes the order of the registers, their 16
  // lower-case digits and the single spaces between them, with nothing after EFLAGS.
  std::string pattern;
  for (const char* name : {"RAX", "RBX", "RCX", "RDX", "RSI", "RDI", "RBP", "RSP", "R8", "R9",
                           "R10", "R11", "R12", "R13", "R14", "R15", "RIP"}) {
    pattern += std::string(name) + "=[0-9a-f]{16} ";
  }
  EXPECT_TRUE(std::regex_match(*registers, std::regex(pattern + "EFLAGS=[0-9a-f]{8}")))
      << *registers;
  char rip[40];
  // The dump and the info must agree on the faulting instruction. The closing space keeps the
  // match to a complete value.
  std::snprintf(rip, sizeof rip, "RIP=%016" PRIxPTR " ",
                reinterpret_cast<uintptr_t>(info.instructionAddress));
  EXPECT_NE(registers->find(rip), std::string::npos) << *registers;

  // A C++ exception has no registers.
  EXPECT_FALSE(platform::GetRegisterString(InfoOf(faults::ThrowRuntimeError)));
}

TEST(FaultTextTest, FaultInAModuleLoadedWithDlopenNamesModuleAndOffset) {
  // RTLD_LOCAL keeps the module's symbols out of the global scope, so the test reaches its
  // functions through dlsym.
  void* module = dlopen(DLOPEN_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  using WriteThrough = void (*)(volatile int*);
  const auto writeThrough =
      reinterpret_cast<WriteThrough>(dlsym(module, "DlopenModuleWriteThrough"));
  const auto lockIsFree = reinterpret_cast<bool (*)()>(dlsym(module, "DlopenModuleLockIsFree"));
  ASSERT_TRUE(writeThrough && lockIsFree);
  Dl_info where{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(writeThrough), &where), 0);
  // The reason gives offsets from the module's load address, which differs between runs, so the
  // expected texts are worked out from this base.
  const auto base = reinterpret_cast<uintptr_t>(where.dli_fbase);
  const uintptr_t functionOffset = reinterpret_cast<uintptr_t>(writeThrough) - base;

  // Static because the lambda below must capture nothing to convert to the function pointer that
  // InfoOf takes.
  static WriteThrough gWriteThrough;
  gWriteThrough = writeThrough;
  for (int i = 0; i < 100; ++i) {
    const ExceptionInfo info = InfoOf([] { gWriteThrough(nullptr); });
    ASSERT_EQ(info.signal, SIGSEGV);
    const uintptr_t offset = reinterpret_cast<uintptr_t>(info.instructionAddress) - base;
    ASSERT_GE(offset, functionOffset);
    // The exact instruction depends on the compiler, so it need only lie within 256 bytes of the
    // function's start.
    ASSERT_LT(offset, functionOffset + 256);
    const std::string reason = platform::GetFaultReason(info).value_or("");
    ASSERT_EQ(reason, "SIGSEGV (address not mapped to object) at address 0x0 in module " +
                          std::string(DLOPEN_MODULE_PATH) + " at offset " + Hex(offset) +
                          " (DlopenModuleWriteThrough)");
    const std::vector<std::string> frames = FrameTexts(info);
    ASSERT_FALSE(frames.empty());
    // With the function at offset 0x1100 and the fault at 0x1120, the frame reads module path,
    // "+0x1120 DlopenModuleWriteThrough+0x20": first the offset in the module, then the one in the
    // function.
    ASSERT_EQ(frames[0], std::string(DLOPEN_MODULE_PATH) + "+" + Hex(offset) +
                             " DlopenModuleWriteThrough+" + Hex(offset - functionOffset));
    // The write faults while the module holds its lock, so a free lock shows that the unwinding
    // also ran the destructors in a module loaded at run time.
    ASSERT_TRUE(lockIsFree()) << "run " << i;
  }
  // Nothing of the guard keeps the module: it unloads as any other.
  EXPECT_EQ(dlclose(module), 0);
}

TEST(FaultTextTest, ExceptionReasonNamesTheDemangledType) {
  const struct {
    void (*raise)();
    const char* reason;
  } cases[] = {
      {faults::ThrowRuntimeError, "C++ exception std::runtime_error: deliberate"},
      {[] { throw faults::CustomError("custom text"); },
       "C++ exception faults::CustomError: custom text"},
      {[] { throw 42; }, "unknown C++ exception"},
  };
  // The int comes last because it has no what() text to report: its reason is the fixed one,
  // without type or value.
  for (const auto& each : cases) {
    const ExceptionInfo info = InfoOf(each.raise);
    EXPECT_EQ(info.signal, 0);
    EXPECT_EQ(platform::GetFaultReason(info), each.reason);
    // The frames start where the guard caught it.
    const std::vector<std::string> frames = FrameTexts(info);
    ASSERT_FALSE(frames.empty()) << each.reason;
    // Either name will do, because the compiler may inline the guard into InfoOf and leave no
    // frame for it.
    EXPECT_TRUE(frames[0].find("platform::Guarded<") != std::string::npos ||
                frames[0].find("InfoOf(") != std::string::npos)
        << frames[0];
  }
}

TEST(FaultTextTest, StackTraceEndsAfterTheLastFrameAndStartsOverOnFirst) {
  const ExceptionInfo info = InfoOf(faults::DivideByZero);
  const std::vector<std::string> first = FrameTexts(info);
  // Three frames at least, as first[1] is read further down.
  ASSERT_GE(first.size(), 3u);
  EXPECT_NE(first[0].find(" faults::DivideByZero()+0x"), std::string::npos) << first[0];
  EXPECT_FALSE(platform::GetNextStackTraceString(0, info));  // still after the last
  EXPECT_EQ(FrameTexts(info), first);

  // Each thread walks its own way through the frames.
  std::vector<std::string> other;
  // Puts this thread's walk at frame 0. The other thread then walks all the frames, and the next
  // call here must still give frame 1.
  ASSERT_TRUE(platform::GetFirstStackTraceString(0, info));
  std::thread([&] { other = FrameTexts(info); }).join();
  EXPECT_EQ(platform::GetNextStackTraceString(0, info), first[1]);
  EXPECT_EQ(other, first);

  // No fault, no texts.
  const ExceptionInfo empty;
  // A default-constructed info stands for no fault, and each of the three calls answers it with no
  // value.
  EXPECT_FALSE(platform::GetFaultReason(empty));
  EXPECT_FALSE(platform::GetRegisterString(empty));
  EXPECT_FALSE(platform::GetFirstStackTraceString(0, empty));
}

}  // namespace
