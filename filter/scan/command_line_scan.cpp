// Command-line mode of the scan: one run of the scanner program per scan file.
#include "filter/scan/command_line_scan.h"

#include <string>

#include "filter/core/crash_report.h"
#include "filter/core/debug_msg.h"
#include "filter/core/request_log.h"
#include "filter/core/settings.h"
#include "filter/scan/limit_alert.h"
#include "filter/scan/scan_file_copy.h"
#include "filter/scan/scan_verdict.h"
#include "filter/scan/scanner_process.h"
#include "platform/last_error.h"
#include "platform/tick_count.h"

namespace {

constexpr uint32_t kScannerTimeoutMs = 5000;
// The same 120 seconds as kLongestScan in clamd_scan.cpp, which is meant to match it; change both
// together.
constexpr uint32_t kScannerKillAfterMs = 120000;
constexpr const char kScannerProgram[] = "clamdscan";

// Searching goes on at the place of the removal, so a piece formed by joining the text around it
// can stay: "ab" taken out of "aabb" leaves "ab". An empty piece would be found again forever,
// hence the early return.
void RemoveAll(std::string& text, const std::string& piece) {
  if (piece.empty()) return;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at)) {
    text.erase(at, piece.size());
  }
}

}  // namespace

// The scanner prints "<file>: <name> FOUND" per detection; what is left of its output
// without those pieces is the name.
std::string VirusNameFromScannerOutput(std::string output, const std::string& filename) {
  // The file name goes first, while it is still intact: a path containing ": " or " FOUND" would
  // no longer match after those were removed. For "/tmp/x: Eicar FOUND" and a line end, the steps
  // leave ": Eicar FOUND", "Eicar FOUND" and then "Eicar", with the line end dropped last.
  RemoveAll(output, filename);
  RemoveAll(output, ": ");
  RemoveAll(output, " FOUND");
  RemoveAll(output, "\n");
  return output;
}

// The guarded lambda returns nothing; it leaves its result in eVerdict, from which the return
// value is worked out at the end.
bool ScanInCommandLineMode(RawData* pRawData) {
  const uint32_t startTick = GetTickCount();
  SessionDebugMsg(pRawData, "DoVirusScan: use filename: %s for scanning", pRawData->szFilename);
  const bool completed = GuardedByCrashReport(
      [&] {
        // Joined without a separator, so ClamAVDirectory has to end with one.
        const std::string program = CurrentSettings()->ClamAVDirectory + kScannerProgram;
        const std::string filename = pRawData->szFilename;
        // Used for the log only. RunScanner gets its own argument list below, so a changed option
        // has to be changed in both places.
        const std::string commandLine =
            "\"" + program + "\" --fdpass --no-summary \"" + filename + "\"";
        SessionDebugMsg(pRawData, "DoVirusScan: CreateProcess: %s", commandLine.c_str());

        ScannerRun run =
            RunScanner({program, "--fdpass", "--no-summary", filename}, kScannerTimeoutMs,
                       kScannerKillAfterMs, [] {
                         DebugMsg(
                             "DoVirusScan: The time-out interval elapsed, and the object's state "
                             "is nonsignaled.");
                       });
        if (!run.bStarted) {
          // No exit code to read: the file was not scanned.
          SetLastErrorFromErrno(run.iSpawnError);
          DebugMsg("DoVirusScan: error %s", LastErrorText().c_str());
          DebugMsg("DoVirusScan: error: %s could not be started for %s -> %s", program.c_str(),
                   pRawData->szFilename, pRawData->szURL.c_str());
          RecordScanFailure(pRawData, "ScannerNotStarted");
          // Leaves only the lambda; the function still goes on to the checks after it.
          return;
        }
        if (!run.bTimedOut) {
          DebugOnlyMsg("DoVirusScan: The state of the specified object is signaled.");
        }

        const int exitCode = static_cast<int>(run.dwExitCode);
        // Only exit code 0 records a clean file; all codes other than 0 and 1 are recorded as scan
        // failures.
        switch (exitCode) {
          case 0:
            SessionDebugMsg(pRawData, "DoVirusScan: ExitCode: %d", exitCode);
            RecordScanClean(pRawData);
            DebugMsg("DoVirusScan: No virus detected. Scan takes: %u (ms) %s -> %s.",
                     GetTickCount() - startTick, pRawData->szFilename, pRawData->szURL.c_str());
            break;
          // The braces give name a scope of its own, as C++ forbids jumping to a later case past
          // its initialization.
          case 1: {
            std::string name = VirusNameFromScannerOutput(run.szOutput, filename);
            // With the daemon's AlertExceedsMax a scan stopped at a limit is "found" too.
            if (IsLimitAlert(name.c_str())) {
              RecordLimitsExceeded(pRawData, name.c_str(), startTick);
              break;
            }
            SessionDebugMsg(pRawData, "DoVirusScan: %s Virus found", name.c_str());
            RecordVirusFound(pRawData, name.c_str());
            break;
          }
          case 2:
            DebugMsg("DoVirusScan: ExitCode: %d error occurs", exitCode);
            DebugMsg("DoVirusScan: %s", run.szOutput.c_str());
            RecordScanFailure(pRawData, "ScannerError");
            break;
          default:
            DebugMsg("DoVirusScan: unknown ExitCode: %d", exitCode);
            DebugMsg("DoVirusScan: %s", run.szOutput.c_str());
            // bKilled is looked at only here, so it merely chooses the name of the failure when
            // the exit code is none of 0, 1 and 2.
            RecordScanFailure(pRawData, run.bKilled ? "ScannerKilled" : "ScannerExitCode");
            break;
        }
      },
      "DoVirusScan: error exception CreateProcess",
      [&] { KeepScanFileCopy(pRawData, ".corrupt"); });
  // Checked before eVerdict, since an interrupted lambda may not have recorded a result for this
  // scan.
  if (!completed) return RecordScanFailure(pRawData, "ScannerException");
  // True means that the scan reached a verdict, infected included, and not that the file is clean.
  return pRawData->eVerdict == ScanVerdict::Clean || pRawData->eVerdict == ScanVerdict::Infected;
}
