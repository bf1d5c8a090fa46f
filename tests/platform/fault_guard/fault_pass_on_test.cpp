// A fault outside every guard, and a signal sent from outside, go where they would
// have gone without the guard: to the handler installed before it, or the default
// action. Each case runs in a fresh process (threadsafe death tests re-run the
// program), where the guard's handlers are installed after the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <thread>

#include "platform/fault_guard.h"
#include "tests/platform/fault_guard/faults.h"

namespace {

class FaultPassOnTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Installs the guard's handlers by running one guard that recovers from a fault.
void InstallGuardHandlers() {
  bool handled = false;
  platform::Guarded(
      faults::WriteThroughNull,
      [](const platform::ExceptionInfo&) { return EXCEPTION_EXECUTE_HANDLER; },
      [&] { handled = true; });
  if (!handled) _exit(90);
}

void ExitFromInfoHandler(int signal, siginfo_t* si, void*) {
  std::fprintf(stderr, "earlier handler: signal %d code %d\n", signal, si->si_code);
  _exit(3);
}

void ExitFromPlainHandler(int signal) {
  std::fprintf(stderr, "earlier plain handler: signal %d\n", signal);
  _exit(4);
}

void InstallEarlierHandler(int signal, bool withInfo) {
  struct sigaction action {};
  if (withInfo) {
    action.sa_sigaction = ExitFromInfoHandler;
    action.sa_flags = SA_SIGINFO;
  } else {
    action.sa_handler = ExitFromPlainHandler;
  }
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

TEST_F(FaultPassOnTest, FaultOutsideEveryGuardKillsWithTheSignal) {
  EXPECT_EXIT(
      {
        InstallGuardHandlers();
        faults::WithoutCoreFile(faults::WriteThroughNull);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EXIT(
      {
        InstallGuardHandlers();
        faults::WithoutCoreFile(faults::DivideByZero);
      },
      ::testing::KilledBySignal(SIGFPE), "");
}

TEST_F(FaultPassOnTest, FaultOutsideEveryGuardReachesTheEarlierHandler) {
  EXPECT_EXIT(
      {
        InstallEarlierHandler(SIGSEGV, true);
        InstallGuardHandlers();
        faults::WriteThroughNull();
      },
      ::testing::ExitedWithCode(3), "earlier handler: signal 11 code 1\n");
  EXPECT_EXIT(
      {
        InstallEarlierHandler(SIGFPE, false);
        InstallGuardHandlers();
        faults::DivideByZero();
      },
      ::testing::ExitedWithCode(4), "earlier plain handler: signal 8\n");
}

// The guard belongs to its own thread: another thread's fault is outside it.
TEST_F(FaultPassOnTest, FaultOnAnotherThreadIsOutsideTheGuard) {
  EXPECT_EXIT(
      {
        InstallEarlierHandler(SIGSEGV, true);
        platform::Guarded([] { std::thread(faults::WriteThroughNull).join(); },
                          [](const platform::ExceptionInfo&) {
                            _exit(91);
                            return EXCEPTION_EXECUTE_HANDLER;
                          },
                          [] {});
      },
      ::testing::ExitedWithCode(3), "earlier handler: signal 11 code 1\n");
}

// Only a fault of the instruction at hand becomes an exception; the same signal sent
// by kill() inside a guard is handled as without the guard.
TEST_F(FaultPassOnTest, SentSignalInsideAGuardIsNoFault) {
  EXPECT_EXIT(
      {
        InstallGuardHandlers();
        faults::WithoutCoreFile([] {
          platform::Guarded([] { raise(SIGSEGV); },
                            [](const platform::ExceptionInfo&) {
                              _exit(91);
                              return EXCEPTION_EXECUTE_HANDLER;
                            },
                            [] {});
        });
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EXIT(
      {
        InstallEarlierHandler(SIGBUS, true);
        InstallGuardHandlers();
        platform::Guarded([] { kill(getpid(), SIGBUS); },
                          [](const platform::ExceptionInfo&) {
                            _exit(91);
                            return EXCEPTION_EXECUTE_HANDLER;
                          },
                          [] {});
      },
      ::testing::ExitedWithCode(3), "earlier handler: signal 7 code 0\n");
  // An ignored signal sent from outside stays ignored.
  EXPECT_EXIT(
      {
        signal(SIGILL, SIG_IGN);
        InstallGuardHandlers();
        platform::Guarded([] { raise(SIGILL); },
                          [](const platform::ExceptionInfo&) {
                            _exit(91);
                            return EXCEPTION_EXECUTE_HANDLER;
                          },
                          [] {});
        _exit(5);
      },
      ::testing::ExitedWithCode(5), "");
}

}  // namespace
