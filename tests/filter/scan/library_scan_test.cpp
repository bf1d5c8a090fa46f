// The scan in library mode with the real engine and the test signature database.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "filter/request/detection_report.h"
#include "filter/scan/engine_library.h"
#include "filter/scan/virus_scan.h"
#include "filter/worker/working_queue.h"
#include "tests/support/engine_files.h"
#include "tests/support/engine_fixture.h"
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
    std::snprintf(record.szURL, sizeof record.szURL, "%s", url);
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

TEST_F(LibraryScanTest, ScansAreRefusedWhileReloadingOrWithoutEngine) {
  ASSERT_GT(LoadLibraryAndCheck(), 0);
  RawData record = Record("eicar.zip", DeflatedZip("eicar.com", EicarBytes()), "http://o.test/");

  bEngineReload = true;
  EXPECT_TRUE(ScanInLibraryMode(&record));
  EXPECT_FALSE(record.bVirusFound);
  EXPECT_TRUE(
      output_.Contains("DoVirusScan: warning engine would be reloaded, data could not be scanned"));
  bEngineReload = false;

  {
    std::lock_guard lock(*EngineLock);
    ClamEngineFree(pEngine.exchange(nullptr));
  }
  EXPECT_TRUE(ScanInLibraryMode(&record));
  EXPECT_FALSE(record.bVirusFound);
  EXPECT_TRUE(output_.Contains("DoVirusScan: error engine == NULL, data could not be scanned"));
  EXPECT_TRUE(WorkingQueue.IsEmpty());
}

TEST_F(LibraryScanTest, EngineErrorReturnsFalseAndLetsTheResponsePass) {
  ASSERT_GT(LoadLibraryAndCheck(), 0);
  RawData record = Record("unused", "", "http://origin.test/gone");
  std::snprintf(record.szFilename, sizeof record.szFilename, "%s",
                dir_.File("no-such-file").c_str());
  EXPECT_FALSE(ScanInLibraryMode(&record));
  EXPECT_FALSE(record.bVirusFound);
  EXPECT_TRUE(output_.Contains("DoVirusScan: error: "));
  EXPECT_TRUE(output_.Contains(std::string("DoVirusScan: error: ") + record.szFilename +
                               " -> http://origin.test/gone"));
  // The engine stays usable after an error.
  EXPECT_NE(pEngine.load(), nullptr);
}

}  // namespace
