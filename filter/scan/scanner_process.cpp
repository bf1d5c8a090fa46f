/*
 * Runs an external program with a deadline and collects its output and exit code. RunScanner
 * starts the child with its output tied to a pipe, drains that pipe until the child closes it, and
 * only then waits for the child to end. Both loops watch the same two points in time: the first
 * reports a time-out and lets the child go on, the second kills it. Once started, the child is
 * reaped here on the normal and on the kill path, so no zombie stays behind.
 */
#include "filter/scan/scanner_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/unique_fd.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using platform::UniqueFd;

// posix_spawn's file actions and attributes, destroyed with the object.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

// A child ended by signal 9 gives 128 + 9 = 137. Real exit codes stop at 255, so they cannot be
// mistaken for kStillActiveExitCode (259).
uint32_t ExitCodeOf(int status) {
  if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<uint32_t>(WTERMSIG(status));
  return kStillActiveExitCode;
}

// Rounded up, since 0.4 ms cut down to 0 would make poll return at once and the loop spin until
// the deadline.
int MillisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

ScannerRun RunScanner(const std::vector<std::string>& argv, uint32_t timeoutMs,
                      uint32_t killAfterMs, const std::function<void()>& onTimeout) {
  ScannerRun run;
  int pipeFds[2];
  // Close-on-exec keeps a child started by another thread from inheriting the write end, which
  // would hold back the end of output. The dup2 actions below give this child copies without that
  // flag.
  if (argv.empty() || pipe2(pipeFds, O_CLOEXEC) != 0) {
    run.iSpawnError = argv.empty() ? EINVAL : errno;
    return run;
  }
  UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd(pipeFds[1]);

  // The child starts with no blocked signals and default dispositions, whatever the
  // host's request thread had.
  SpawnSetup setup;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &all);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), 2);

  // The pointers lead into argv's strings, which must outlive the spawn; posix_spawn needs the
  // closing nullptr.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  const Clock::time_point start = Clock::now();
  const Clock::time_point timeoutAt = start + std::chrono::milliseconds(timeoutMs);
  const Clock::time_point killAt = start + std::chrono::milliseconds(killAfterMs);
  pid_t pid = -1;
  int error = posix_spawn(&pid, args[0], &setup.actions, &setup.attributes, args.data(), environ);
  writeEnd.reset();  // only the child writes; its end closing ends our reads
  if (error != 0) {
    run.iSpawnError = error;
    return run;
  }
  run.bStarted = true;

  auto checkTimeout = [&] {
    if (!run.bTimedOut && Clock::now() >= timeoutAt) {
      // Set before the call, so onTimeout runs at most once. It runs on this thread, and no output
      // is read meanwhile.
      run.bTimedOut = true;
      if (onTimeout) onTimeout();
    }
  };
  // A time-out already reported lies in the past; waiting for it again would give 0 ms each round,
  // so only killAt is left.
  auto nextWake = [&] { return run.bTimedOut ? killAt : std::min(timeoutAt, killAt); };

  // Read the output while the child runs, until it closes its end.
  bool killNow = false;
  char piece[100];
  // Reading comes before waiting because a child facing a full pipe blocks in its write and would
  // never end.
  while (true) {
    checkTimeout();
    if (Clock::now() >= killAt) {
      killNow = true;
      break;
    }
    pollfd waitFor{readEnd.get(), POLLIN, 0};
    int ready = poll(&waitFor, 1, MillisecondsUntil(nextWake()));
    if (ready < 0 && errno == EINTR) continue;
    // A deadline has come; the top of the loop acts on it.
    if (ready == 0) continue;
    if (ready < 0) break;
    ssize_t got = read(readEnd.get(), piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    run.szOutput.append(piece, static_cast<size_t>(got));
  }
  readEnd.reset();

  // Wait for its end and take its real exit code. A pidfd wakes the wait the moment
  // the child ends; without one, poll for it in short naps.
  int status = 0;
  UniqueFd exited(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  auto pause = std::chrono::microseconds(200);
  while (!killNow) {
    // WNOHANG keeps the deadlines in force for a child that has closed its output but runs on.
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      run.dwExitCode = ExitCodeOf(status);
      return run;
    }
    if (done < 0 && errno != EINTR) return run;  // not ours to wait for: code stays 0
    checkTimeout();
    if (Clock::now() >= killAt) break;
    if (exited.get() >= 0) {
      pollfd waitFor{exited.get(), POLLIN, 0};
      poll(&waitFor, 1, MillisecondsUntil(nextWake()));
    } else {
      std::this_thread::sleep_for(pause);
      // The naps grow from 200 to 400, 800 and so on up to 6400 microseconds, then stay at 10000.
      pause = std::min(pause * 2, std::chrono::microseconds(10000));
    }
  }
  // The child has not been reaped, so its pid cannot have passed to another process. SIGKILL
  // cannot be caught, so the blocking wait below ends.
  kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.bKilled = true;
  run.dwExitCode = kStillActiveExitCode;
  return run;
}
