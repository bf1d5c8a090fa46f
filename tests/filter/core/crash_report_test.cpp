/*
 * Real faults are raised inside guarded calls, and the captured debug output shows what was
 * reported before control came back to the caller. How much is reported, and whether the guard
 * handles the exception at all, depends on global switches that outlive a test. The first test
 * expects the full report, so it needs a process in which no notification has been dispatched yet;
 * the later ones set the switches they depend on.
 */
#include "filter/core/crash_report.h"

#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/support/filter_fixture.h"

ISAPI_EXPORT DWORD HttpFilterProc(HTTP_FILTER_CONTEXT* pfc, DWORD notificationType,
                                  LPVOID pvNotification);

namespace {

// Both the pointer and its target are volatile, so the compiler must read the pointer at run time
// and cannot drop the store that faults.
volatile int* volatile gNull = nullptr;
volatile int gZero = 0;
volatile int gQuotient = 0;

// Kept out of line so that the function has a frame of its own, whose name the stack trace can
// show.
__attribute__((noinline)) void WriteThroughNull() { *gNull = 1; }
__attribute__((noinline)) void DivideByZero() { gQuotient = 10 / gZero; }

enum class Fault { Segv, Fpe, Throw };

void Raise(Fault fault) {
  switch (fault) {
    case Fault::Segv:
      WriteThroughNull();
      break;
    case Fault::Fpe:
      DivideByZero();
      break;
    case Fault::Throw:
      throw std::runtime_error("deliberate");
  }
}

int CountPrefix(const std::vector<std::string>& messages, const std::string& prefix) {
  int count = 0;
  for (const auto& m : messages) count += m.rfind(prefix, 0) == 0;
  return count;
}

TEST(CrashReportTest, BeforeAnyNotificationReportsReasonRegistersAndFrames) {
  DebugOutputCapture output;
  std::thread background([] {
    GuardedByCrashReport([] { Raise(Fault::Segv); },
                         "WorkingThread: error exception in WorkingThreadFunc");
  });
  background.join();
  auto messages = output.Messages();
  // At least the reason, the registers, one frame and the guard's closing line.
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages[0].rfind("Torvane: ", 0), 0u);
  EXPECT_NE(messages[0].find("SIGSEGV"), std::string::npos) << messages[0];
  EXPECT_NE(messages[1].find("RIP"), std::string::npos) << messages[1];
  bool framesNameTheFault = false;
  for (const auto& m : messages)
    framesNameTheFault |= m.find("WriteThroughNull") != std::string::npos;
  EXPECT_TRUE(framesNameTheFault);
  EXPECT_EQ(messages.back(), "WorkingThread: error exception in WorkingThreadFunc");
}

TEST(CrashReportTest, AfterDispatchOnlyTheReasonIsReportedAgainAndAgain) {
  DebugOutputCapture output;
  FakeHost host;
  HttpFilterProc(host.Context(), SF_NOTIFY_END_OF_NET_SESSION, nullptr);  // sets the switches
  std::mutex lock;
  const Fault faults[] = {Fault::Segv, Fault::Fpe, Fault::Throw};
  for (Fault fault : faults) {
    // Repeated to show that handling one fault leaves the guard ready for the next: 3 faults of
    // 200 rounds give the 600 reports counted below.
    for (int i = 0; i < 200; ++i) {
      bool handled = false;
      bool completed = GuardedByCrashReport(
          [&] {
            // Held when the fault strikes, so the lock is free afterwards only if the guard
            // unwinds the stack and runs destructors, for signals as well as for the thrown
            // exception.
            std::lock_guard guard(lock);
            Raise(fault);
          },
          "HttpFilterProc: error exception in SF_NOTIFY_SEND_RAW_DATA", [&] { handled = true; });
      ASSERT_FALSE(completed) << "fault " << static_cast<int>(fault) << " round " << i;
      ASSERT_TRUE(handled);
      ASSERT_TRUE(lock.try_lock()) << "the lock held in the guarded part is free";
      lock.unlock();
    }
  }
  auto messages = output.Messages();
  EXPECT_EQ(CountPrefix(messages, "Torvane: "), 600);
  EXPECT_EQ(CountPrefix(messages, "HttpFilterProc: error exception in SF_NOTIFY_SEND_RAW_DATA"),
            600);
  // No other signal may appear; a second fault during the handling could show up as one.
  EXPECT_EQ(CountPrefix(messages, "Torvane: SIGFPE") + CountPrefix(messages, "Torvane: SIGSEGV"),
            CountPrefix(messages, "Torvane: SIG"));
  // Each fault: exactly one report line, then the handler's line.
  for (size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].rfind("Torvane: ", 0) != 0) continue;
    ASSERT_LT(i + 1, messages.size());
    EXPECT_EQ(messages[i + 1], "HttpFilterProc: error exception in SF_NOTIFY_SEND_RAW_DATA");
  }
}

TEST(CrashReportTest, PassOnLetsTheExceptionReachTheOuterGuard) {
  DebugOutputCapture output;
  CrashPrintStackTrace = 0;
  CrashPrintRegisters = 0;
  bool outer = false;
  platform::Guarded(
      [&] {
        // Set only inside the outer guard, which has to be there to catch what the inner one lets
        // through.
        CrashPassExceptionOn = 1;
        GuardedByCrashReport([] { Raise(Fault::Throw); }, "inner handler");
      },
      [](const platform::ExceptionInfo&) { return EXCEPTION_EXECUTE_HANDLER; },
      [&] { outer = true; });
  // The switch is global: left on, it would make later guards in this process pass their
  // exceptions on too.
  CrashPassExceptionOn = 0;
  EXPECT_TRUE(outer);
  EXPECT_FALSE(output.Contains("inner handler"));
}

}  // namespace
