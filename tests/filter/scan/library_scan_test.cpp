// The scan in library mode with the real engine and the test signature database.
#include "filter/scan/library_scan.h"

#include <clamav.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "filter/request/detection_report.h"
#include "filter/scan/engine_library.h"
#include "filter/worker/working_queue.h"
#include "tests/support/engine_files.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/limit_cases.h"
#include "tests/support/test_clamd.h"
#include "tests/support/test_content.h"

namespace {

class LibraryScanTest : public EngineTest {
 protected:
  LibraryScanTest() {
    while (WorkingQueue.TryTake()) {
    }
    MakeSignatureDatabase(DatabaseDir());
  }
  ~LibraryScanTest() override {
    while (WorkingQueue.TryTake()) {
    }
  }

  // A record whose scan file holds content.
  RawData Record(const std::string& name, const std::string& content, const char* url) {
    RawData record;
    const std::string path = WriteFile(name, content);
    std::snprintf(record.szFilename, sizeof record.szFilename, "%s", path.c_str());
    record.szURL = url;
    return record;
  }

  FakeHost host_;
};

TEST_F(LibraryScanTest, InfectedFilesAreFoundAndCleanOnesPass) {
  ASSERT_GT(LoadLibraryAndCheck(), 0);
  struct Case {
    const char* name;
    std::string content;
    bool infected;
  };
  const Case cases[] = {
      {"infected deflated zip", DeflatedZip("eicar.com", EicarBytes()), true},
      {"infected MZ file", MzFile(EicarBytes()), true},
      {"clean deflated zip", DeflatedZip("readme.txt", std::string(5000, 'r')), false},
      {"clean MZ file", MzFile(std::string(4096, 'c')), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = std::string("http://origin.test/") + c.name;
    RawData record = Record("scan-file", c.content, url.c_str());
    EXPECT_TRUE(ScanInLibraryMode(&record));
    EXPECT_EQ(record.bVirusFound, c.infected);
    EXPECT_EQ(record.eVerdict, c.infected ? ScanVerdict::Infected : ScanVerdict::Clean);
    // The scan gives its verdict; the request stage reports the detection.
    EXPECT_TRUE(WorkingQueue.IsEmpty());
    if (c.infected) {
      EXPECT_EQ(std::string(record.szVirusName).rfind("Torvane.Test.EICAR", 0), 0u)
          << record.szVirusName;
      ReportScanDetection(host_.Context(), &record, 0);
      auto queued = WorkingQueue.TryTake();
      ASSERT_TRUE(queued);
      EXPECT_EQ(queued->szURI, url);
      EXPECT_EQ(queued->szVirusName, record.szVirusName);
    }
  }
  EXPECT_EQ(output_.Count("DoVirusScan: No virus detected. Scan takes: "), 2);
  EXPECT_TRUE(output_.Contains("DoVirusScan: Data scanned: "));
}

TEST_F(LibraryScanTest, ScansRefusedWhileReloadingOrWithoutEngineAreFailures) {
  ASSERT_GT(LoadLibraryAndCheck(), 0);
  RawData record = Record("eicar.zip", DeflatedZip("eicar.com", EicarBytes()), "http://o.test/");

  bEngineReload = true;
  EXPECT_FALSE(ScanInLibraryMode(&record));
  EXPECT_FALSE(record.bVirusFound);
  EXPECT_EQ(record.eVerdict, ScanVerdict::Failed);
  EXPECT_EQ(record.szScanFailure, "EngineReloading");
  EXPECT_TRUE(
      output_.Contains("DoVirusScan: warning engine would be reloaded, data could not be scanned"));
  bEngineReload = false;

  {
    std::lock_guard lock(EngineLock);
    ClamEngineFree(pEngine.exchange(nullptr));
  }
  EXPECT_FALSE(ScanInLibraryMode(&record));
  EXPECT_FALSE(record.bVirusFound);
  EXPECT_EQ(record.szScanFailure, "NoEngine");
  EXPECT_TRUE(output_.Contains("DoVirusScan: error engine == NULL, data could not be scanned"));
  EXPECT_TRUE(WorkingQueue.IsEmpty());
}

TEST_F(LibraryScanTest, EngineErrorIsAFailedScan) {
  ASSERT_GT(LoadLibraryAndCheck(), 0);
  RawData record = Record("unused", "", "http://origin.test/gone");
  std::snprintf(record.szFilename, sizeof record.szFilename, "%s",
                dir_.File("no-such-file").c_str());
  EXPECT_FALSE(ScanInLibraryMode(&record));
  EXPECT_FALSE(record.bVirusFound);
  EXPECT_EQ(record.eVerdict, ScanVerdict::Failed);
  EXPECT_EQ(record.szScanFailure, "EngineError");
  EXPECT_TRUE(output_.Contains("DoVirusScan: error: "));
  EXPECT_TRUE(output_.Contains(std::string("DoVirusScan: error: ") + record.szFilename +
                               " -> http://origin.test/gone"));
  // The engine stays usable after an error.
  EXPECT_NE(pEngine.load(), nullptr);
}

// Scans on one engine run side by side, each with its own verdict.
TEST_F(LibraryScanTest, ScansSideBySideEachGetTheirOwnVerdict) {
  ASSERT_GT(LoadLibraryAndCheck(), 0);
  ChangeSettings([](Settings& s) { s.Debug = false; });
  constexpr int kThreads = 8;
  constexpr int kScans = 6;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kScans; ++i) {
        const bool infected = (t + i) % 2 == 0;
        const std::string name = "scan-" + std::to_string(t) + "-" + std::to_string(i);
        RawData record = Record(name,
                                infected ? DeflatedZip("eicar.com", EicarBytes())
                                         : CleanZipOfSize(200000, 100u * t + i),
                                ("http://origin.test/" + name).c_str());
        if (!ScanInLibraryMode(&record) || record.bVirusFound != infected)
          failures[t] += name + " ";
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  EXPECT_EQ(output_.Count("DoVirusScan: No virus detected. Scan takes: "), kThreads * kScans / 2);
}

// A scan that reaches the engine's time limit is a failed scan (an engine error), never a
// clean one; a file that only goes beyond the other limits is a failed scan of its own
// kind (see ArchivesBeyondTheLimitsAreFailedScans).
TEST_F(LibraryScanTest, ScanStoppedByTheTimeLimitIsAnEngineError) {
  ChangeSettings([](Settings& s) { s.MaxScanTime = 1; });
  ASSERT_GT(LoadLibraryAndCheck(), 0);
  // Many distinct members, each to be inflated and scanned: seconds of work.
  std::vector<ZipMember> members;
  for (uint32_t i = 0; i < 1000; ++i) {
    members.push_back(
        {"part" + std::to_string(i), PseudoRandomBytes(4000, i) + std::string(300000, '\0')});
  }
  const std::string nested = NestedZip(8, "inner.txt", "nothing");

  RawData slow = Record("slow.zip", DeflatedZipOf(members), "http://origin.test/slow.zip");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ScanInLibraryMode(&slow));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(slow.bVirusFound);
  EXPECT_EQ(slow.szScanFailure, "EngineError");
  EXPECT_TRUE(output_.Contains("DoVirusScan: error: -" + std::to_string(CL_ETIMEOUT) + " "));
  EXPECT_FALSE(output_.Contains(std::string("DoVirusScan: No virus detected. Scan takes: ") + "" +
                                slow.szFilename));
  EXPECT_TRUE(FileExists(std::string(slow.szFilename) + ".error"));

  RawData deep = Record("deep.zip", nested, "http://origin.test/deep.zip");
  EXPECT_FALSE(ScanInLibraryMode(&deep));
  EXPECT_FALSE(deep.bVirusFound);
  EXPECT_EQ(deep.szScanFailure, "LimitsExceeded");
  EXPECT_FALSE(output_.Contains(std::string(deep.szFilename) + " -> http://origin.test/deep.zip."));
  // A virus beside a file beyond the limits is still found.
  RawData both =
      Record("both.zip", DeflatedZipOf({{"level.zip", nested}, {"eicar.com", EicarBytes()}}),
             "http://origin.test/both.zip");
  EXPECT_TRUE(ScanInLibraryMode(&both));
  EXPECT_TRUE(both.bVirusFound);
}

// What lies beyond one of the engine's limits is not scanned: such a scan is a failed one,
// whose log line names the limit, never clean. A virus found before the limit is still
// found. An archive member over the file size limit is cut there by the engine without
// an alert of its own; the filter sees the cut and fails the scan too.
TEST_F(LibraryScanTest, ArchivesBeyondTheLimitsAreFailedScans) {
  ASSERT_GT(LoadLibraryAndCheck(), 0);
  constexpr size_t kFileSizeLimit = 10485760;
  std::vector<LimitCase> cases = LimitCases();
  cases.push_back({"EICAR after 10 MiB in a member",
                   DeflatedZip("big.bin", std::string(kFileSizeLimit, 'j') + EicarBytes()),
                   ScanVerdict::Failed, "MaxFileSize"});
  cases.push_back({"member of 11 MiB", DeflatedZip("big.bin", std::string(11 << 20, 'k')),
                   ScanVerdict::Failed, "MaxFileSize"});
  cases.push_back(
      {"member ending in EICAR just below 10 MiB",
       DeflatedZip("big.bin",
                   std::string(kFileSizeLimit - 1 - EicarBytes().size(), 'l') + EicarBytes()),
       ScanVerdict::Infected, ""});
  cases.push_back({"member just below 10 MiB",
                   DeflatedZip("big.bin", std::string(kFileSizeLimit - 1, 'm')), ScanVerdict::Clean,
                   ""});
  int request = 0;
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = "http://origin.test/limits/" + std::to_string(++request);
    RawData record = Record("limits-" + std::to_string(request), c.content, url.c_str());
    EXPECT_EQ(ScanInLibraryMode(&record), c.verdict != ScanVerdict::Failed);
    EXPECT_EQ(record.eVerdict, c.verdict);
    EXPECT_EQ(record.bVirusFound, c.verdict == ScanVerdict::Infected);
    const std::string fileAndUrl = std::string(record.szFilename) + " -> " + url;
    if (c.verdict == ScanVerdict::Failed) {
      EXPECT_EQ(record.szScanFailure, "LimitsExceeded");
      EXPECT_TRUE(output_.Contains(LimitStoppedText(c.limit)));
      EXPECT_TRUE(output_.Contains(fileAndUrl + "\n"));
      EXPECT_FALSE(FileExists(std::string(record.szFilename) + ".error"));
    } else if (c.verdict == ScanVerdict::Infected) {
      EXPECT_EQ(std::string(record.szVirusName).rfind("Torvane.Test.EICAR", 0), 0u)
          << record.szVirusName;
    } else {
      EXPECT_TRUE(output_.Contains(fileAndUrl + ".\n"));
    }
  }
}

// The engine's file size limit follows MaxSizeForScanning, never below 10 MiB: a body the
// filter holds is scanned whole, a larger member is still cut and fails. A reload of the
// settings changes the limits of the engine in use, once.
TEST_F(LibraryScanTest, SizeLimitsFollowMaxSizeForScanning) {
  ChangeSettings([](Settings& s) { s.MaxSizeForScanning = 20000000; });
  ASSERT_GT(LoadLibraryAndCheck(), 0);
  const std::string member(12000000, 's');
  const std::string infected = StoredZip("big.bin", member + EicarBytes());
  const std::string clean = DeflatedZipOf({{"big.bin", member, true}, {"small.txt", "small"}});
  const std::string beyond = StoredZip("big.bin", std::string(21000000, 't'));
  struct Case {
    const char* name;
    const std::string& content;
    ScanVerdict verdict;
  };
  auto scan = [&](const Case& c, int round) {
    SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
    const std::string url = "http://origin.test/" + std::to_string(round) + "/" + c.name;
    RawData record = Record("sized-" + std::to_string(round), c.content, url.c_str());
    ScanInLibraryMode(&record);
    EXPECT_EQ(record.eVerdict, c.verdict);
    if (c.verdict == ScanVerdict::Failed) {
      EXPECT_EQ(record.szScanFailure, "LimitsExceeded");
    }
  };
  const Case within[] = {{"infected 12 MB member", infected, ScanVerdict::Infected},
                         {"clean 12 MB member", clean, ScanVerdict::Clean},
                         {"21 MB member", beyond, ScanVerdict::Failed}};
  for (const Case& c : within) scan(c, 1);
  EXPECT_FALSE(FollowMaxSizeForScanning());

  ChangeSettings([](Settings& s) { s.MaxSizeForScanning = 2097152; });
  EXPECT_TRUE(FollowMaxSizeForScanning());
  EXPECT_TRUE(output_.Contains(
      "WorkingThread: the engine's limits follow MaxSizeForScanning 2097152: file size "
      "10485760, scan size 0 (0: none)"));
  EXPECT_FALSE(FollowMaxSizeForScanning());
  scan({"clean 12 MB member", clean, ScanVerdict::Failed}, 2);

  ChangeSettings([](Settings& s) { s.MaxSizeForScanning = 20000000; });
  EXPECT_TRUE(FollowMaxSizeForScanning());
  scan({"clean 12 MB member", clean, ScanVerdict::Clean}, 3);
}

}  // namespace
