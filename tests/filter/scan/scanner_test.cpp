// The scan in command-line mode: the scanner's child process, its output, and
// DoVirusScan against a private clamd.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "filter/core/settings.h"
#include "filter/request/detection_report.h"
#include "filter/scan/engine_library.h"
#include "filter/scan/scan_file_copy.h"
#include "filter/scan/scanner_process.h"
#include "filter/scan/virus_scan.h"
#include "filter/worker/working_queue.h"
#include "tests/support/filter_fixture.h"
#include "tests/support/limit_cases.h"
#include "tests/support/test_clamd.h"
#include "tests/support/test_content.h"

namespace {

TEST(VirusNameTest, WhatIsLeftOfTheScannerLine) {
  struct Case {
    std::string output;
    std::string name;
  } cases[] = {
      {"/scan/vir1.tmp: Eicar-Test FOUND\n", "Eicar-Test"},
      {"/scan/vir1.tmp: Eicar-Test FOUND\r\n", "Eicar-Test\r"},  // only "\n" goes
      {"", ""},
      {"/scan/vir1.tmp: A FOUND\n/scan/vir1.tmp: B FOUND\n", "AB"},
  };
  // The path with its ": ", the " FOUND" and each "\n" are removed wherever they occur, and what
  // remains is joined without a separator. Two lines that name A and B therefore give "AB".
  for (const Case& c : cases) {
    EXPECT_EQ(VirusNameFromScannerOutput(c.output, "/scan/vir1.tmp"), c.name) << c.output;
  }
}

ScannerRun Shell(const std::string& script, uint32_t timeoutMs = 5000, uint32_t killMs = 120000,
                 int* timeouts = nullptr) {
  // The script is passed as one argument, so it needs no further quoting. The callback runs when
  // timeoutMs has passed and counts just if a counter was given. The run ends by force at killMs.
  return RunScanner({"/bin/sh", "-c", script}, timeoutMs, killMs, [timeouts] {
    if (timeouts != nullptr) ++*timeouts;
  });
}

TEST(RunScannerTest, TakesTheOutputAndTheRealExitCode) {
  // Standard output and standard error are collected in the same string, in the order written.
  ScannerRun run = Shell("printf 'out '; printf 'err' >&2; exit 3");
  EXPECT_TRUE(run.bStarted);
  EXPECT_EQ(run.szOutput, "out err");
  EXPECT_EQ(run.dwExitCode, 3u);
  // More output than a pipe holds is read while the child still writes.
  run = Shell("head -c 300000 /dev/zero; exit 1");
  // Waiting for the exit before reading would never end here: the child would block on a full pipe
  // and could not exit. The zero bytes count as well, so the output is kept by length and not as a
  // C string.
  EXPECT_EQ(run.szOutput.size(), 300000u);
  EXPECT_EQ(run.dwExitCode, 1u);
  // Standard input is empty.
  run = Shell("cat; echo done");
  // cat returns at once because its input is at its end. With an input left open it would wait,
  // and "done" would not be printed in time.
  EXPECT_EQ(run.szOutput, "done\n");
  // A child that closes its output early is still waited for.
  run = Shell("exec >/dev/null 2>&1; sleep 0.3; exit 4");
  // The end of the output is not the end of the child. It closes both streams and exits 0.3
  // seconds later, and its code 4 still has to be collected.
  EXPECT_EQ(run.dwExitCode, 4u);
  EXPECT_FALSE(run.bTimedOut);
}

TEST(RunScannerTest, TimeOutIsReportedOnceThenTheEndIsAwaited) {
  int timeouts = 0;
  // The child runs for about 500 ms, which is several times the 100 ms interval, yet the callback
  // is called once. The output and exit code that come after it still count.
  ScannerRun run = Shell("sleep 0.5; echo late; exit 1", 100, 120000, &timeouts);
  EXPECT_TRUE(run.bTimedOut);
  EXPECT_FALSE(run.bKilled);
  EXPECT_EQ(timeouts, 1);
  EXPECT_EQ(run.szOutput, "late\n");
  EXPECT_EQ(run.dwExitCode, 1u);
}

TEST(RunScannerTest, ChildStillRunningAtTheLimitIsKilled) {
  int timeouts = 0;
  // With exec, sleep takes over the shell's own process, so the process that was started is the
  // one still running at 400 ms. The time-out at 100 ms is reported before the kill.
  ScannerRun run = Shell("echo started; exec sleep 30", 100, 400, &timeouts);
  EXPECT_TRUE(run.bKilled);
  EXPECT_EQ(timeouts, 1);
  // A killed child has no exit code of its own, so this fixed value stands in for it. What was
  // written before the kill is kept.
  EXPECT_EQ(run.dwExitCode, kStillActiveExitCode);
  EXPECT_EQ(run.szOutput, "started\n");
}

TEST(RunScannerTest, MissingProgramDoesNotStart) {
  ScannerRun run = RunScanner({"/nonexistent/clamdscan", "x"}, 5000, 120000, {});
  EXPECT_FALSE(run.bStarted);
  EXPECT_EQ(run.iSpawnError, ENOENT);
  // The exit code is 0 although nothing ran, the same value as after a clean scan. Callers have to
  // look at bStarted first.
  EXPECT_EQ(run.dwExitCode, 0u);
}

// DoVirusScan in command-line mode against the private clamd.
class CommandLineScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(clamd_.Ready()) << clamd_.Error();
    // This switch is global and selects the scan through the child process, which all tests of
    // this fixture rely on.
    UseClamAVLibrary = false;
    UseScannerDirectory(clamd_.ScannerDirectory(), true);
    // The queue is shared by the process. A detection left by an earlier test would be taken for
    // one of this test.
    while (WorkingQueue.TryTake()) {
    }
  }
  static void UseScannerDirectory(const std::string& folder, bool debug) {
    auto settings = std::make_shared<Settings>(*CurrentSettings());
    settings->ClamAVDirectory = folder;
    settings->Debug = debug;
    PublishSettings(settings);
  }
  // A record whose scan file holds content.
  RawData& Record(const std::string& content, const std::string& url = "http://origin.test/f") {
    // Each call writes the same vir1.tmp and returns the same record_. Just the file name and URL
    // are set, so a verdict from an earlier scan stays in the record until it is cleared or
    // overwritten.
    const std::string path = dir_.File("vir1.tmp");
    WriteWholeFile(path, content);
    snprintf(record_.szFilename, sizeof record_.szFilename, "%s", path.c_str());
    record_.szURL = url;
    return record_;
  }

  // The order of these members matters: clamd_ is built from the path of dir_, so the folder has
  // to exist first. It is also removed last, after the daemon is gone.
  TempDir dir_;
  TestClamd clamd_{dir_.Path()};
  DebugOutputCapture output_;
  FakeHost host_;
  RawData record_;
};

TEST_F(CommandLineScanTest, DetectionIsRecordedAndQueued) {
  UseScannerDirectory(clamd_.ScannerDirectory(), false);  // the result is logged anyway
  RawData& record = Record(DeflatedZip("eicar.com", EicarBytes()), "http://origin.test/a%20b%2Fc");
  EXPECT_TRUE(DoVirusScan(&record));
  EXPECT_TRUE(record.bVirusFound);
  // rfind with position 0 tests for a prefix, which leaves the rest of the signature's name open.
  EXPECT_EQ(std::string(record.szVirusName).rfind("Torvane.Test.EICAR", 0), 0u)
      << record.szVirusName;
  // The scan gives its verdict; the request stage reports the detection.
  EXPECT_TRUE(WorkingQueue.IsEmpty());
  // The 7 is the scan time in milliseconds that the caller measured, and it comes back in the log
  // line below. The URL is logged and queued with its %20 and %2F still encoded.
  ReportScanDetection(host_.Context(), &record, 7);
  EXPECT_TRUE(output_.Contains("DoVirusScan: Virus detected. Scan takes: 7 (ms). "));
  EXPECT_TRUE(output_.Contains("127.0.0.1 anonymous " + std::string(record.szVirusName) +
                               " -> http://origin.test/a%20b%2Fc."));
  auto detection = WorkingQueue.TryTake();
  ASSERT_NE(detection, nullptr);
  EXPECT_EQ(detection->szURI, "http://origin.test/a%20b%2Fc");
  EXPECT_EQ(detection->szVirusName, record.szVirusName);
  EXPECT_EQ(detection->szRemoteUser, "anonymous");
  EXPECT_EQ(detection->szRemoteAddr, "127.0.0.1");
  EXPECT_GT(detection->lTime, 1600000000);
  // One detection gives one entry, so the queue is empty after the first is taken.
  EXPECT_EQ(WorkingQueue.TryTake(), nullptr);
}

TEST_F(CommandLineScanTest, CleanFilePassesAndAScannerErrorIsAFailure) {
  RawData& record = Record(CleanZipOfSize(5000));
  EXPECT_TRUE(DoVirusScan(&record));
  EXPECT_FALSE(record.bVirusFound);
  EXPECT_EQ(record.eVerdict, ScanVerdict::Clean);
  EXPECT_TRUE(output_.Contains("DoVirusScan: ExitCode: 0"));
  EXPECT_TRUE(output_.Contains("DoVirusScan: No virus detected. Scan takes: "));
  EXPECT_TRUE(output_.Contains("DoVirusScan: CreateProcess: \"" + clamd_.ScannerPath() +
                               "\" --fdpass --no-summary \"" + record.szFilename + "\""));

  // A file the scanner cannot read: exit code 2, logged with the output, a failed scan.
  snprintf(record.szFilename, sizeof record.szFilename, "%s", dir_.File("gone.tmp").c_str());
  // The first scan has already logged this line, so its absence cannot be tested. The count taken
  // here must not grow in the failed scan.
  const int cleanLines = output_.Count("DoVirusScan: No virus detected.");
  EXPECT_FALSE(DoVirusScan(&record));
  EXPECT_FALSE(record.bVirusFound);
  EXPECT_EQ(record.eVerdict, ScanVerdict::Failed);
  EXPECT_EQ(record.szScanFailure, "ScannerError");
  EXPECT_EQ(output_.Count("DoVirusScan: No virus detected."), cleanLines);
  EXPECT_TRUE(output_.Contains("DoVirusScan: ExitCode: 2 error occurs"));
  EXPECT_TRUE(output_.Contains("DoVirusScan: ERROR: "));
  EXPECT_FALSE(FileExists(dir_.File("gone.tmp.error")));
  EXPECT_EQ(WorkingQueue.TryTake(), nullptr);
}

TEST_F(CommandLineScanTest, ScannerFolderWithBlanks) {
  const std::string folder = dir_.File("Clam AV/");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  // The blank in the folder name would split an unquoted command line in two. The scanner is
  // copied into the folder, and the copy needs the execute bit below before it can be started.
  WriteWholeFile(folder + "clamdscan", ReadWholeFile(clamd_.ScannerPath()));
  chmod((folder + "clamdscan").c_str(), 0755);
  UseScannerDirectory(folder, true);
  RawData& record = Record(MzFile(EicarBytes()));
  EXPECT_TRUE(DoVirusScan(&record));
  EXPECT_TRUE(record.bVirusFound);
}

TEST_F(CommandLineScanTest, MissingScannerIsAFailedScan) {
  UseScannerDirectory(dir_.File("nowhere/"), false);  // failures are logged anyway
  RawData& record = Record(MzFile(EicarBytes()));
  EXPECT_FALSE(DoVirusScan(&record));
  EXPECT_FALSE(record.bVirusFound);
  EXPECT_EQ(record.eVerdict, ScanVerdict::Failed);
  EXPECT_EQ(record.szScanFailure, "ScannerNotStarted");
  EXPECT_TRUE(output_.Contains("DoVirusScan: error No such file or directory"));
  EXPECT_TRUE(output_.Contains("DoVirusScan: error: " + dir_.File("nowhere/clamdscan") +
                               " could not be started for " + record.szFilename +
                               " -> http://origin.test/f"));
  // A run that did not start also carries exit code 0. These two checks show that it is not taken
  // for a clean scan.
  EXPECT_FALSE(output_.Contains("DoVirusScan: ExitCode: 0"));
  EXPECT_FALSE(output_.Contains("DoVirusScan: No virus detected."));
}

// A scanner that ends in any way but 0 (clean) or 1 (infected) gives no verdict.
TEST_F(CommandLineScanTest, UnexpectedScannerEndsAreFailedScans) {
  // A shell that kills itself with signal 9 is reported as 128 + 9 = 137. In the last case the
  // word FOUND does not make a detection, because the exit code 2 decides.
  struct Case {
    const char* name;
    const char* script;
    const char* reason;
    const char* line;
  } cases[] = {
      {"exit 3", "echo odd; exit 3", "ScannerExitCode", "DoVirusScan: unknown ExitCode: 3"},
      {"killed", "kill -9 $$", "ScannerExitCode", "DoVirusScan: unknown ExitCode: 137"},
      {"exit 2 with FOUND", "echo \"$1: X FOUND\"; exit 2", "ScannerError",
       "DoVirusScan: ExitCode: 2 error occurs"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets a folder of its own, odd1/ to odd3/, so mkdir succeeds and no script is left
    // from the case before.
    const std::string folder = dir_.File("odd" + std::to_string(++n) + "/");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    WriteWholeFile(folder + "clamdscan", std::string("#!/bin/sh\n") + c.script + "\n");
    chmod((folder + "clamdscan").c_str(), 0755);
    UseScannerDirectory(folder, false);
    RawData& record = Record(MzFile(EicarBytes()));
    record.eVerdict = ScanVerdict::Clean;  // left from an earlier scan: no verdict survives
    EXPECT_FALSE(DoVirusScan(&record)) << c.name;
    EXPECT_EQ(record.eVerdict, ScanVerdict::Failed) << c.name;
    EXPECT_EQ(record.szScanFailure, c.reason) << c.name;
    EXPECT_TRUE(output_.Contains(c.line)) << c.name;
  }
  EXPECT_FALSE(output_.Contains("DoVirusScan: No virus detected."));
}

// The test daemon alerts on its limits (AlertExceedsMax): such a "FOUND" is a scan stopped
// at a limit, a failed scan, never a virus and never clean.
TEST_F(CommandLineScanTest, LimitAlertsAreFailedScans) {
  UseScannerDirectory(clamd_.ScannerDirectory(), false);  // failures are logged anyway
  for (const LimitCase& c : LimitCases()) {
    SCOPED_TRACE(c.name);
    RawData& record = Record(c.content, std::string("http://origin.test/") + c.name);
    // The return value says whether there is a verdict, not whether the file is clean: Clean and
    // Infected both give true.
    EXPECT_EQ(DoVirusScan(&record), c.verdict != ScanVerdict::Failed);
    EXPECT_EQ(record.eVerdict, c.verdict);
    EXPECT_EQ(record.bVirusFound, c.verdict == ScanVerdict::Infected);
    if (c.verdict == ScanVerdict::Failed) {
      EXPECT_EQ(record.szScanFailure, "LimitsExceeded");
      EXPECT_TRUE(output_.Contains(LimitStoppedText(c.limit)));
      // The line break fixes the end of the URL, so a case whose name merely begins with this one
      // does not match.
      EXPECT_TRUE(output_.Contains(std::string(record.szFilename) + " -> " + record.szURL + "\n"));
    } else if (c.verdict == ScanVerdict::Infected) {
      EXPECT_EQ(std::string(record.szVirusName).rfind("Torvane.Test.EICAR", 0), 0u)
          << record.szVirusName;
    }
    // The record is shared by all cases. Without this reset, the virus name and failure reason of
    // one case would still be there for the next.
    record = RawData{};
  }
  // The queue stays empty even after infected cases, since a scan alone queues nothing.
  EXPECT_EQ(WorkingQueue.TryTake(), nullptr);
}

TEST_F(CommandLineScanTest, SlowScannerIsWaitedForAndItsVerdictCounts) {
  const std::string folder = dir_.File("slow/");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  // Reports after the time-out interval, as a busy daemon may.
  WriteWholeFile(folder + "clamdscan",
                 "#!/bin/sh\nsleep 5.3\nfor f; do :; done\necho \"$f: Slow.Virus FOUND\"\n"
                 "exit 1\n");
  chmod((folder + "clamdscan").c_str(), 0755);
  UseScannerDirectory(folder, true);
  // The content is not a virus, so the verdict comes from the script alone. Its loop leaves the
  // last argument in f, which is the scan file after the options, and the printed path is then
  // stripped from the line down to "Slow.Virus".
  RawData& record = Record("MZ whatever");
  EXPECT_TRUE(DoVirusScan(&record));
  EXPECT_TRUE(output_.Contains(
      "DoVirusScan: The time-out interval elapsed, and the object's state is nonsignaled."));
  EXPECT_FALSE(output_.Contains("DoVirusScan: The state of the specified object is signaled."));
  EXPECT_TRUE(record.bVirusFound);
  EXPECT_STREQ(record.szVirusName, "Slow.Virus");
}

TEST_F(CommandLineScanTest, InvalidRecordsAreNotScanned) {
  // Without a record there is nowhere to store a verdict, so the log line and the return value are
  // all that tell of the failure.
  EXPECT_FALSE(DoVirusScan(nullptr));
  EXPECT_TRUE(output_.Contains("DoVirusScan: error invalid pRawData"));
  RawData& record = Record(MzFile(EicarBytes()));
  // The array is filled to its last byte, so a plain string read would run past its end. The name
  // has to be checked within the size of the array before it is used or logged.
  std::memset(record.szFilename, 'x', sizeof record.szFilename);  // no terminator
  EXPECT_FALSE(DoVirusScan(&record));
  EXPECT_TRUE(output_.Contains("DoVirusScan: error invalid pRawData->szFilename"));
  EXPECT_FALSE(record.bVirusFound);
  EXPECT_EQ(record.eVerdict, ScanVerdict::Failed);
  EXPECT_EQ(record.szScanFailure, "InvalidRecord");
}

TEST_F(CommandLineScanTest, KeptCopyReplacesAnOlderOne) {
  RawData& record = Record("scan file");
  // The older copy is longer than "scan file" on purpose: if it were overwritten without being
  // cut, its tail would remain after the new content.
  WriteWholeFile(std::string(record.szFilename) + ".corrupt", "older copy, longer than the file");
  KeepScanFileCopy(&record, ".corrupt");
  EXPECT_EQ(ReadWholeFile(std::string(record.szFilename) + ".corrupt"), "scan file");
  EXPECT_TRUE(output_.Contains("DoVirusScan: a copy of the file can be found at " +
                               std::string(record.szFilename) + ".corrupt"));
  // The source does not exist this time, so the copy fails, which shows just as a line in the log.
  snprintf(record.szFilename, sizeof record.szFilename, "%s", dir_.File("none").c_str());
  KeepScanFileCopy(&record, ".error");
  EXPECT_TRUE(output_.Contains("DoVirusScan: error could not create a copy of the file."));
}

}  // namespace
