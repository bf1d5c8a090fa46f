// The command-line scanner: the virus name in its output, and one run of it as a child
// process (standard input from /dev/null, standard output and error into one pipe that
// is read while it runs).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The exit code reported for a process that is still active (STILL_ACTIVE).
inline constexpr uint32_t kStillActiveExitCode = 259;

struct ScannerRun {
  bool bStarted = false;    // the child was started
  int iSpawnError = 0;      // errno of the failed start
  bool bTimedOut = false;   // still running when the time-out interval elapsed
  bool bKilled = false;     // still running at the kill limit, and killed
  uint32_t dwExitCode = 0;  // its exit code; 128 + signal for a child ended by a signal
  std::string szOutput;     // everything it wrote to standard output and error
};

// The virus name in the command-line scanner's output for filename: the output without
// filename, ": ", " FOUND" and line feeds.
std::string VirusNameFromScannerOutput(std::string output, const std::string& filename);

// Runs argv (argv[0] is the program's path; no shell, no path search) with the
// caller's environment. Reads the output in pieces of up to 100 bytes until the
// child closes it, then waits for the child to end. onTimeout runs once, when the
// child is still running timeoutMs after the start. A child still running after
// killAfterMs is killed; its exit code is then kStillActiveExitCode.
ScannerRun RunScanner(const std::vector<std::string>& argv, uint32_t timeoutMs,
                      uint32_t killAfterMs, const std::function<void()>& onTimeout);
