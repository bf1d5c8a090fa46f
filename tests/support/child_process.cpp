/*
 * Starts a program with posix_spawnp and follows it by polling. Start sets pid_ and resets
 * status_; Running is the one place that reaps the child and stores its exit status, and Signal,
 * Wait and the destructor all go through it. RunCommand combines these steps with a temporary
 * folder for the output. A ChildProcess has no lock, so one thread at a time should use it.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "tests/support/test_files.h"

extern char** environ;

ChildProcess::~ChildProcess() {
  // A child still alive is killed and then reaped, so that no zombie process is left behind.
  if (Running()) {
    Signal(SIGKILL);
    Wait(5000);
  }
}

bool ChildProcess::Start(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env,
                         const std::string& stdoutPath, const std::string& stderrPath) {
  // Collecting the variables by name lets an entry of env replace the inherited one instead of
  // appearing twice.
  std::map<std::string, std::string> all;
  for (char** p = environ; *p != nullptr; ++p) {
    const char* eq = strchr(*p, '=');
    if (eq != nullptr) all[std::string(*p, static_cast<size_t>(eq - *p))] = eq + 1;
  }
  for (const auto& [name, value] : env) all[name] = value;
  std::vector<std::string> envText;
  for (const auto& [name, value] : all) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  // The pointers refer into envText, so it must be complete before the first is taken; growing it
  // later could leave them dangling.
  for (std::string& text : envText) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& arg : args) argp.push_back(arg.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // The child starts with no signal blocked, whatever the test's threads block.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  // argv must not be empty: its first element is the program, looked up in PATH when it has no
  // slash.
  int rc = posix_spawnp(&pid_, argp[0], &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) pid_ = -1;
  status_ = -1;
  return rc == 0;
}

bool ChildProcess::Running() {
  // Once reaped, the child's pid may be given to another process, so it is not waited for again.
  if (pid_ <= 0 || status_ >= 0) return false;
  int status = 0;
  pid_t got = waitpid(pid_, &status, WNOHANG);
  if (got == pid_) {
    // A child killed by SIGKILL (9) gives 128 + 9 = 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return got == 0;
}

void ChildProcess::Signal(int sig) {
  // The check keeps a signal from going to a pid that has already been reaped.
  if (Running()) kill(pid_, sig);
}

int ChildProcess::Wait(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Running()) {
    // A timeout only ends the waiting; the child keeps running.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

CommandResult RunCommand(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env, int timeoutMs) {
  TempDir dir;
  CommandResult result;
  ChildProcess child;
  if (!child.Start(argv, env, dir.File("out"), dir.File("err"))) {
    result.err = "cannot start " + argv[0];
    return result;
  }
  result.exitCode = child.Wait(timeoutMs);
  // The result of the second Wait is not stored, so a command that ran out of time reports -1 and
  // not 137, along with the output it had written until then.
  if (result.exitCode < 0) {
    child.Signal(SIGKILL);
    child.Wait(5000);
  }
  result.out = ReadWholeFile(dir.File("out"));
  result.err = ReadWholeFile(dir.File("err"));
  return result;
}
