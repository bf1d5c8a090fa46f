// A fault or exception inside a guard reaches its filter and handler, with the locks
// held in the guarded part released, again and again, on any thread.
#include "platform/fault_guard.h"

#include <gtest/gtest.h>

#include <csignal>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/fault_guard/fault_module.h"
#include "tests/platform/fault_guard/faults.h"
#include "tests/platform/fault_guard/frame_texts.h"

namespace {

using platform::ExceptionInfo;

// One kind of fault and the texts expected of it. A signal of 0 marks a C++ exception, which has
// no registers. reasonStart must be a prefix of the reason, reasonPart may stand anywhere in it,
// and an empty reasonPart matches every reason. A null faultingFrame skips that check.
struct FaultCase {
  const char* name;
  void (*raise)();
  int signal;
  const char* reasonStart;
  const char* reasonPart;     // also in the fault reason
  const char* faultingFrame;  // a function among the frames, besides the guard's caller
};

// ContinueSearchHandsTheSameFaultToTheOuterGuard takes the first and the last entry as its
// hardware fault and its C++ exception, so a new case belongs between them. Addresses that differ
// from run to run are left out: the prefix then ends at "0x".
const FaultCase kCases[] = {
    {"NullWrite", faults::WriteThroughNull, SIGSEGV,
     "SIGSEGV (address not mapped to object) at address 0x0 in module /",
     "(faults::WriteThroughNull())", "faults::WriteThroughNull()"},
    {"DivideByZero", faults::DivideByZero, SIGFPE, "SIGFPE (integer divide by zero) at address 0x",
     "(faults::DivideByZero())", "faults::DivideByZero()"},
    {"IllegalInstruction", faults::ExecuteIllegalInstruction, SIGILL,
     "SIGILL (illegal operand) at address 0x", "(faults::ExecuteIllegalInstruction())",
     "faults::ExecuteIllegalInstruction()"},
    {"TruncatedMapping", faults::ReadTruncatedMapping, SIGBUS,
     "SIGBUS (nonexistent physical address) at address 0x", "(faults::ReadTruncatedMapping())",
     "faults::ReadTruncatedMapping()"},
    {"NullInCLibrary", faults::StrlenOfNull, SIGSEGV,
     "SIGSEGV (address not mapped to object) at address 0x0 in module /", "libc.so",
     "faults::StrlenOfNull()"},
    {"NullFunctionCall", faults::CallNullFunction, SIGSEGV,
     "SIGSEGV (address not mapped to object) at address 0x0 at instruction 0x0", "",
     "faults::CallNullFunction()"},
    {"DataPageCall", faults::CallDataAsFunction, SIGSEGV,
     "SIGSEGV (invalid permissions for mapped object) at address 0x", " at instruction 0x",
     "faults::CallDataAsFunction()"},
    {"NullInOtherModule", faults::WriteNullInModule, SIGSEGV,
     "SIGSEGV (address not mapped to object) at address 0x0 in module /",
     "libfault_guard_test_module.so at offset 0x", "fault_module::WriteThrough(int volatile*)"},
    {"NullInCallbackOfOtherModule", faults::WriteNullThroughModule, SIGSEGV,
     "SIGSEGV (address not mapped to object) at address 0x0 in module /",
     "(faults::WriteThroughNull())", "fault_module::Invoke(void (*)())"},
    {"RuntimeError", faults::ThrowRuntimeError, 0, "C++ exception std::runtime_error: deliberate",
     "", nullptr},
};

bool AnyContains(const std::vector<std::string>& texts, const std::string& part) {
  for (const auto& text : texts) {
    if (text.find(part) != std::string::npos) return true;
  }
  return false;
}

std::string Joined(const std::vector<std::string>& texts) {
  std::string all;
  for (const auto& text : texts) all += text + "\n";
  return all;
}

// What one guarded run left behind. The defaults describe a run in which nothing was caught, so a
// filter or handler that is never called shows up as a count of 0.
struct Outcome {
  bool completed = true;
  int filterCalls = 0;
  int handlerCalls = 0;
  ExceptionInfo info;
  std::string reason;
  std::vector<std::string> frames;
  bool locksFree = false;
};

// Runs the fault in a guard while holding a lock, as a guarded stage does; the filter
// reads the texts as the crash report does.
__attribute__((noinline)) Outcome GuardedRun(const FaultCase& c, std::mutex& lock,
                                             bool withFrames) {
  Outcome outcome;
  outcome.completed = platform::Guarded(
      [&] {
        // The fault leaves this scope without a normal return, so the lock is released only if the
        // stack is unwound and this destructor runs. The try_lock after the guard checks just
        // that.
        std::lock_guard hold(lock);
        c.raise();
      },
      [&](const ExceptionInfo& info) {
        ++outcome.filterCalls;
        // Copied out because the tests compare the info after the guard has returned.
        outcome.info = info;
        outcome.reason = platform::GetFaultReason(info).value_or("");
        // Only the test of the frame names asks for the stack; the repeated runs pass false and
        // check the reason alone.
        if (withFrames) outcome.frames = FrameTexts(info);
        return EXCEPTION_EXECUTE_HANDLER;
      },
      [&] { ++outcome.handlerCalls; });
  // The module's lock is one per thread, so it must be asked on the thread that ran the fault, as
  // here. It matters for the cases that fault inside the module or in its callback.
  outcome.locksFree = lock.try_lock() && fault_module::LockIsFree();
  if (outcome.locksFree) lock.unlock();
  return outcome;
}

// Uses one lock for all runs, so a lock left held by one run is noticed before the next. A failed
// ASSERT returns from this function only: the loop stops, but the calling test goes on.
void RecoverRepeatedly(const FaultCase& c, int times) {
  std::mutex lock;
  for (int i = 0; i < times; ++i) {
    const Outcome outcome = GuardedRun(c, lock, false);
    ASSERT_FALSE(outcome.completed) << "run " << i;
    ASSERT_EQ(outcome.filterCalls, 1) << "run " << i;
    ASSERT_EQ(outcome.handlerCalls, 1) << "run " << i;
    ASSERT_TRUE(outcome.locksFree) << "run " << i;
    ASSERT_EQ(outcome.info.signal, c.signal) << "run " << i;
    // With a start position of 0, rfind can match only at the beginning, so a result of 0 means
    // the reason has this prefix.
    ASSERT_EQ(outcome.reason.rfind(c.reasonStart, 0), 0u) << outcome.reason;
  }
}

class FaultGuardTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultGuardTest, RecoversAThousandTimesWithTheLocksFree) {
  RecoverRepeatedly(GetParam(), 1000);
}

TEST_P(FaultGuardTest, NamesTheFaultAndTheFramesDemangled) {
  const FaultCase& c = GetParam();
  std::mutex lock;
  const Outcome outcome = GuardedRun(c, lock, true);
  EXPECT_NE(outcome.reason.find(c.reasonPart), std::string::npos) << outcome.reason;
  // Each frame must yield exactly one text, even a frame for which no symbol is found.
  ASSERT_EQ(outcome.frames.size(), outcome.info.frames.size());
  // GuardedRun is noinline so that it keeps a frame of its own to be found here. The frame shows
  // that the walk got from the fault back to the guard's caller.
  EXPECT_TRUE(AnyContains(outcome.frames, "GuardedRun(")) << Joined(outcome.frames);
  if (c.faultingFrame) {
    EXPECT_TRUE(AnyContains(outcome.frames, c.faultingFrame)) << Joined(outcome.frames);
  }
  // A register dump exists exactly when the case is a hardware fault.
  EXPECT_EQ(platform::GetRegisterString(outcome.info).has_value(), c.signal != 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultGuardTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every kind of fault on two threads each, all faulting at the same time: what one
// thread's fault leaves behind (its guard depth, its alternate stack, its stack walk)
// never reaches another.
TEST(FaultGuardThreadsTest, EveryKindOfFaultOnSeveralThreadsAtOnce) {
  constexpr size_t kThreadsPerCase = 2;
  // The count must equal the number of threads started below, or arrive_and_wait would never
  // return: 10 cases with 2 threads each make 20.
  std::latch start(std::size(kCases) * kThreadsPerCase);
  std::vector<std::thread> threads;
  for (const FaultCase& c : kCases) {
    for (size_t i = 0; i < kThreadsPerCase; ++i) {
      // Capturing by reference is sound here: c names an element of the static table, and the
      // latch outlives the threads because they are joined before the test ends.
      threads.emplace_back([&] {
        start.arrive_and_wait();
        RecoverRepeatedly(c, 300);
      });
    }
  }
  for (std::thread& thread : threads) thread.join();
}

// The handler runs on the thread's alternate stack: without it, a fault from a full
// stack could not be handled at all.
TEST(FaultGuardStackTest, StackOverflowIsCaughtOnAnyThread) {
  // Kept out of kCases, so it runs 3 times per thread rather than 1000. The prefix stops at the
  // bracket and leaves the signal's detail open.
  const FaultCase overflow{"StackOverflow", faults::OverflowTheStack, SIGSEGV, "SIGSEGV (", "",
                           nullptr};
  RecoverRepeatedly(overflow, 3);
  // A new thread has its own stack and needs its own alternate stack, so success on the first
  // thread proves nothing for this one.
  std::thread second([&] { RecoverRepeatedly(overflow, 3); });
  second.join();
}

// The null write calls the inner filter, which divides by zero before it can answer. That second
// fault skips the inner handler and reaches the outer filter as SIGFPE, not as the SIGSEGV that
// began it.
TEST(FaultGuardNestingTest, FaultInsideAFilterGoesToTheOuterGuardOnce) {
  int innerFilter = 0, innerHandler = 0, outerFilter = 0, outerHandler = 0;
  int outerSignal = 0;
  const bool completed = platform::Guarded(
      [&] {
        platform::Guarded(
            faults::WriteThroughNull,
            [&](const ExceptionInfo&) {
              ++innerFilter;
              faults::DivideByZero();
              return EXCEPTION_EXECUTE_HANDLER;
            },
            [&] { ++innerHandler; });
      },
      [&](const ExceptionInfo& info) {
        ++outerFilter;
        outerSignal = info.signal;
        return EXCEPTION_EXECUTE_HANDLER;
      },
      [&] { ++outerHandler; });
  EXPECT_FALSE(completed);
  EXPECT_EQ(innerFilter, 1);
  EXPECT_EQ(innerHandler, 0);
  EXPECT_EQ(outerFilter, 1);
  EXPECT_EQ(outerHandler, 1);
  EXPECT_EQ(outerSignal, SIGFPE);
}

// Here the second fault has a guard of its own inside the filter. The filter then carries on and
// returns its answer for the first fault, so both handlers run once.
TEST(FaultGuardNestingTest, GuardInsideAFilterRecoversOnItsOwn) {
  int innerHandler = 0, outerHandler = 0;
  const bool completed = platform::Guarded(
      faults::WriteThroughNull,
      [&](const ExceptionInfo&) {
        platform::Guarded(
            faults::DivideByZero, [](const ExceptionInfo&) { return EXCEPTION_EXECUTE_HANDLER; },
            [&] { ++innerHandler; });
        return EXCEPTION_EXECUTE_HANDLER;
      },
      [&] { ++outerHandler; });
  EXPECT_FALSE(completed);
  EXPECT_EQ(innerHandler, 1);
  EXPECT_EQ(outerHandler, 1);
}

TEST(FaultGuardNestingTest, ContinueSearchHandsTheSameFaultToTheOuterGuard) {
  // Index 0 is the null write and the last index the runtime error, so both a hardware fault and a
  // C++ exception are passed outwards.
  for (const FaultCase& c : {kCases[0], kCases[std::size(kCases) - 1]}) {
    std::mutex lock;
    ExceptionInfo inner, outer;
    int innerHandler = 0, outerHandler = 0;
    platform::Guarded(
        [&] {
          platform::Guarded(
              [&] {
                std::lock_guard hold(lock);
                c.raise();
              },
              [&](const ExceptionInfo& info) {
                inner = info;
                return EXCEPTION_CONTINUE_SEARCH;
              },
              [&] { ++innerHandler; });
        },
        [&](const ExceptionInfo& info) {
          outer = info;
          return EXCEPTION_EXECUTE_HANDLER;
        },
        [&] { ++outerHandler; });
    EXPECT_EQ(innerHandler, 0) << c.name;
    EXPECT_EQ(outerHandler, 1) << c.name;
    EXPECT_EQ(outer.signal, c.signal) << c.name;
    // Equal addresses and texts show that the outer filter is given the original fault, not a new
    // one made where the inner guard passed it on.
    EXPECT_EQ(outer.instructionAddress, inner.instructionAddress) << c.name;
    EXPECT_EQ(outer.exceptionText, inner.exceptionText) << c.name;
    EXPECT_TRUE(lock.try_lock()) << c.name;
    lock.unlock();
  }
}

}  // namespace
