// Child processes for tests: started with an argument vector (no shell), standard
// output and error into files, stopped by signal, killed when the test ends.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // env: variables set (or replaced) on top of this process's environment.
  bool Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& stdoutPath, const std::string& stderrPath);
  bool Running();
  void Signal(int sig);
  // The exit code (128 + signal when killed by one), or -1 when still running
  // after timeoutMs.
  int Wait(int timeoutMs);
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

struct CommandResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs a command to its end (killed after timeoutMs) and returns what it printed.
CommandResult RunCommand(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {}, int timeoutMs = 60000);
