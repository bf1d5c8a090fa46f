/*
 * Drives a daemon through the repository's shell scripts, run with popen. The constructor passes
 * options as environment assignments before the start command and keeps the script's output,
 * either as the scanner folder or as the error text, depending on the exit status. The destructor
 * runs the stop script on the same folder, whether or not the start succeeded.
 */
#include "tests/support/test_clamd.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support/filter_fixture.h"

namespace {

// Runs a shell command and returns its standard output; *status gets its exit status.
std::string Run(const std::string& command, int* status) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *status = -1;
    return output;
  }
  char buffer[512];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  *status = pclose(pipe);
  return output;
}

// Single quotes keep the shell from expanding anything in the text. A quote inside closes the
// string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

std::string ProjectSourceDir() { return TORVANE_SOURCE_DIR; }

std::string EicarBytes() {
  TempDir folder;
  int status = 0;
  Run("EICAR_OUT=" + Quoted(folder.File("eicar.com")) + " bash " +
          Quoted(ProjectSourceDir() + "/scripts/make-test-signatures.sh") + " " +
          Quoted(folder.File("db")) + " >/dev/null",
      &status);
  return ReadWholeFile(folder.File("eicar.com"));
}

TestClamd::TestClamd(const std::string& folder, const TestClamdOptions& options) : folder_(folder) {
  std::string environment;
  if (options.wTcpPort != 0)
    environment += "CLAMD_TCP_PORT=" + std::to_string(options.wTcpPort) + " ";
  if (!options.szStreamMaxLength.empty()) {
    environment += "CLAMD_STREAM_MAX_LENGTH=" + Quoted(options.szStreamMaxLength) + " ";
  }
  int status = 0;
  // Standard error joins the output, so that a failed start leaves its message in error_. Trailing
  // line ends are cut because on success the same text is used as a path.
  std::string output =
      Run(environment + "bash " + Quoted(ProjectSourceDir() + "/scripts/start-test-clamd.sh") +
              " " + Quoted(folder_) + " " + std::to_string(getpid()) + " 2>&1",
          &status);
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  ready_ = status == 0;
  if (ready_) {
    scannerDirectory_ = output;
  } else {
    error_ = output;
  }
}

pid_t TestClamd::Pid() const {
  const std::string text = ReadWholeFile(folder_ + "clamd.pid");
  return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

TestClamd::~TestClamd() {
  int status = 0;
  Run("bash " + Quoted(ProjectSourceDir() + "/scripts/stop-test-clamd.sh") + " " + Quoted(folder_),
      &status);
}
