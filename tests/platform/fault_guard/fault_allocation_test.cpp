// The fault handler's path, from the fault to the guard's catch, never enters the
// allocator: a fault inside malloc, holding the allocator's lock, would deadlock there.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/fault_guard.h"
#include "tests/platform/fault_guard/allocation_watch.h"
#include "tests/platform/fault_guard/faults.h"

namespace {

struct Case {
  const char* name;
  void (*raise)();
  int signal;
};

const Case kCases[] = {
    {"NullWrite", faults::WriteThroughNull, SIGSEGV},
    {"DivideByZero", faults::DivideByZero, SIGFPE},
    {"IllegalInstruction", faults::ExecuteIllegalInstruction, SIGILL},
    {"NullInCLibrary", faults::StrlenOfNull, SIGSEGV},
    {"NullFunctionCall", faults::CallNullFunction, SIGSEGV},
    {"NullInOtherModule", faults::WriteNullInModule, SIGSEGV},
    {"NullInCallbackOfOtherModule", faults::WriteNullThroughModule, SIGSEGV},
    {"InsideTheAllocator", allocation_watch::FaultInsideTheAllocator, SIGSEGV},
};

std::unique_ptr<std::string> gKept;

struct Caught {
  size_t allocatorCalls = SIZE_MAX;  // from just before the fault to the catch
  platform::ExceptionInfo info;      // made afterwards, as a guard's filter gets it
};

__attribute__((noinline)) Caught RaiseInAGuard(void (*raise)()) {
  Caught caught;
  platform::GuardScope scope;
  try {
    allocation_watch::Start();
    raise();
    allocation_watch::Stop();
  } catch (const platform::HardwareFault&) {
    caught.allocatorCalls = allocation_watch::Stop();
    caught.info = platform::CurrentExceptionInfo();
  }
  return caught;
}

// The first fault of a thread and the ones after it: each guard sets aside what the
// next fault needs.
constexpr const char* kNoWatch = "a sanitizer's allocator replaces the program's";

TEST(FaultAllocationTest, NoAllocationFromTheFaultToTheCatch) {
  if (!allocation_watch::Available()) GTEST_SKIP() << kNoWatch;
  allocation_watch::Start();
  gKept = std::make_unique<std::string>(100, 'x');
  gKept.reset();
  ASSERT_EQ(allocation_watch::Stop(), 4u);  // the watch sees two allocations and their frees

  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::thread([&] {
      for (int round = 0; round < 3; ++round) {
        const Caught caught = RaiseInAGuard(c.raise);
        EXPECT_EQ(caught.allocatorCalls, 0u) << "round " << round;
        EXPECT_EQ(caught.info.signal, c.signal) << "round " << round;
        EXPECT_FALSE(caught.info.frames.empty()) << "round " << round;
        EXPECT_EQ(caught.info.frames.front(), caught.info.instructionAddress);
      }
    }).join();
  }
}

// After a fault inside the allocator the guard's texts name where it happened.
TEST(FaultAllocationTest, FaultInsideTheAllocatorIsReported) {
  if (!allocation_watch::Available()) GTEST_SKIP() << kNoWatch;
  const Caught caught = RaiseInAGuard(allocation_watch::FaultInsideTheAllocator);
  EXPECT_EQ(caught.allocatorCalls, 0u);
  const std::string reason = platform::GetFaultReason(caught.info).value_or("");
  EXPECT_NE(reason.find("(malloc)"), std::string::npos) << reason;
}

// A fault raised while the last one is still being handled finds nothing set aside and
// allocates; it is still caught, and the next guard sets memory aside again.
TEST(FaultAllocationTest, FaultWhileHandlingAFaultIsCaught) {
  platform::GuardScope outer;
  int caught = 0;
  try {
    faults::WriteThroughNull();
  } catch (const platform::HardwareFault&) {
    ++caught;
    try {
      faults::DivideByZero();
    } catch (const platform::HardwareFault& second) {
      ++caught;
      EXPECT_EQ(second.record.signal, SIGFPE);
    }
  }
  EXPECT_EQ(caught, 2);
  const Caught next = RaiseInAGuard(faults::WriteThroughNull);
  EXPECT_EQ(next.info.signal, SIGSEGV);
  if (allocation_watch::Available()) {
    EXPECT_EQ(next.allocatorCalls, 0u);
  }
}

}  // namespace
