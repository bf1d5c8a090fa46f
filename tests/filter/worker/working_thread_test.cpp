// The working thread: records merged per tick, the statistics file, and the engine's
// life in library mode with the real engine, through the started filter.
#include "filter/worker/working_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "filter/cache/virus_cache.h"
#include "filter/request/detection_report.h"
#include "filter/request/stages.h"
#include "filter/scan/engine_library.h"
#include "filter/scan/library_scan.h"
#include "filter/worker/database_watch.h"
#include "filter/worker/working_queue.h"
#include "platform/debug_output.h"
#include "tests/support/engine_files.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/test_clamd.h"
#include "tests/support/test_content.h"

namespace {

std::unique_ptr<DetectionRecord> Detection(const std::string& uri, const std::string& virus,
                                           int64_t time) {
  auto record = std::make_unique<DetectionRecord>();
  record->szRemoteAddr = "10.0.0.7";
  record->szRemoteUser = "anonymous";
  record->szURI = uri;
  record->szVirusName = virus;
  record->lTime = time;
  return record;
}

class RecordHandlingTest : public EngineTest {
 protected:
  RecordHandlingTest() {
    // The records' times are seconds after 1970: a cache age longer than that keeps
    // them from expiring at the tick.
    ChangeSettings([](Settings& s) {
      s.MaxCacheAge = UINT32_MAX;
      s.MaxCacheEntries = Settings{}.MaxCacheEntries;
    });
    ClearVirusCache();
    while (WorkingQueue.TryTake()) {
    }
    mkdir(dir_.File("stat").c_str(), 0700);
  }
  ~RecordHandlingTest() override {
    ClearVirusCache();
    while (WorkingQueue.TryTake()) {
    }
  }

  // One tick's cache work and the save that follows it when it is due.
  static int Pass() {
    const int handled = HandleQueuedRecords();
    SaveVirusCacheFileIfChanged("WorkingThread");
    return handled;
  }

  std::string Statistics() const {
    return ReadWholeFile(MonthlyStatisticsFile(dir_.File("stat/")));
  }
};

TEST_F(RecordHandlingTest, TwoRecordsForOneUrlInOneTick) {
  WorkingQueue.Append(Detection("http://o.test/a", "First.Name", 1000));
  WorkingQueue.Append(Detection("http://o.test/a", "Other.Name", 2000));
  EXPECT_EQ(Pass(), 2);
  {
    std::lock_guard lock(VirusCacheLock);
    ASSERT_EQ(MyVirusCache.size(), 1u);
    const CURICacheEntry& entry = *MyVirusCache.at("http://o.test/a");
    EXPECT_EQ(entry.iRequested, 2);
    EXPECT_EQ(entry.lLastRequested, 2000);
    EXPECT_EQ(entry.szVirusName, "First.Name");
  }
  EXPECT_EQ(ReadWholeFile(MonthlyStatisticsFile(dir_.File("stat/"))),
            "1000; First.Name; http://o.test/a; 10.0.0.7; anonymous\n"
            "2000; Other.Name; http://o.test/a; 10.0.0.7; anonymous\n");
  EXPECT_EQ(ReadWholeFile(dir_.File("viruscache.txt")),
            "1\n1\nhttp://o.test/a\nFirst.Name\n2\n2000\n");
  // One save for the tick, not one per record.
  EXPECT_EQ(output_.Count("WorkingThread: Saved http://o.test/a - "), 1);
}

// A tick's records are merged first and saved once; the save copies the records under
// the cache lock and writes the file without it, so that a request thread's lookup
// does not wait for the write and its sync.
TEST_F(RecordHandlingTest, LookupsGoOnWhileTheTickSavesTheCache) {
  for (int i = 0; i < 20; i++) {
    WorkingQueue.Append(Detection("http://o.test/" + std::to_string(i), "V", 1000 + i));
  }
  std::atomic<int> saveLines{0};
  std::atomic<int> lookupsDone{0};
  std::atomic<int> lookupsBlocked{0};
  SetDebugOutputCapture([&](std::string_view text) {
    if (text.find("WorkingThread: Saved ") == std::string_view::npos) return;
    if (saveLines++ != 0) return;
    // In the middle of the write: a lookup on another thread must not wait for it.
    // The thread is left to finish on its own if it does wait (for the save, which
    // waits here).
    auto found = std::make_shared<std::promise<bool>>();
    std::future<bool> lookup = found->get_future();
    std::thread([found] {
      CachedVirus cached;
      found->set_value(LookupVirusCache("http://o.test/7", &cached));
    }).detach();
    if (lookup.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      lookupsBlocked++;
    } else if (lookup.get()) {
      lookupsDone++;
    }
  });
  EXPECT_EQ(Pass(), 20);
  SetDebugOutputCapture({});
  EXPECT_EQ(saveLines, 20);  // each record saved once
  EXPECT_EQ(lookupsBlocked, 0);
  EXPECT_EQ(lookupsDone, 1);
  EXPECT_EQ(ReadWholeFile(dir_.File("viruscache.txt")).rfind("1\n20\n", 0), 0u);
}

// Each tick drops the entries not requested for longer than MaxCacheAge (since their
// last request, exactly MaxCacheAge old stays) and saves the cache without them; a
// record in the same tick keeps its URL in.
TEST_F(RecordHandlingTest, AgedEntriesLeaveAtTheTick) {
  ChangeSettings([](Settings& s) { s.MaxCacheAge = 3600; });
  // The boundary needs the same second in the test and in the tick.
  for (int attempt = 0; attempt < 5; attempt++) {
    ClearVirusCache();
    const int64_t now = std::time(nullptr);
    for (const auto& [url, time] :
         std::vector<std::pair<std::string, int64_t>>{{"http://o.test/old", now - 3601},
                                                      {"http://o.test/edge", now - 3600},
                                                      {"http://o.test/new", now},
                                                      {"http://o.test/refreshed", now - 7200}}) {
      WorkingQueue.Append(Detection(url, "V", time));
    }
    EXPECT_EQ(Pass(), 4);  // all four merged, then two of them expire
    WorkingQueue.Append(Detection("http://o.test/refreshed", "V", now));
    EXPECT_EQ(Pass(), 1);
    if (std::time(nullptr) != now) continue;
    std::lock_guard lock(VirusCacheLock);
    EXPECT_EQ(MyVirusCache.count("http://o.test/old"), 0u);
    EXPECT_EQ(MyVirusCache.count("http://o.test/edge"), 1u);
    EXPECT_EQ(MyVirusCache.count("http://o.test/new"), 1u);
    EXPECT_EQ(MyVirusCache.count("http://o.test/refreshed"), 1u);  // back with the new record
    EXPECT_EQ(MyVirusCache.at("http://o.test/refreshed")->iRequested, 1);
    const std::string file = ReadWholeFile(dir_.File("viruscache.txt"));
    EXPECT_EQ(file.rfind("1\n3\n", 0), 0u) << file;
    EXPECT_EQ(file.find("http://o.test/old"), std::string::npos);
    EXPECT_TRUE(output_.Contains("WorkingThread: cache entry expired: http://o.test/old - V"));
    return;
  }
  FAIL() << "the clock moved during every attempt";
}

// A pass takes every record that is queued, in batches; a deadline that has passed
// leaves them queued.
TEST_F(RecordHandlingTest, EveryQueuedRecordInOnePass) {
  ChangeSettings([](Settings& s) { s.Debug = false; });
  const int count = static_cast<int>(2 * kRecordBatch + 500);
  for (int i = 0; i < count; i++) {
    WorkingQueue.Append(Detection("http://o.test/" + std::to_string(i % 3), "V", i));
  }
  EXPECT_EQ(HandleQueuedRecords(std::chrono::steady_clock::now()), 0);
  EXPECT_EQ(WorkingQueue.Size(), static_cast<size_t>(count));
  EXPECT_EQ(HandleQueuedRecords(), count);
  EXPECT_TRUE(WorkingQueue.IsEmpty());
  EXPECT_EQ(HandleQueuedRecords(), 0);
  EXPECT_EQ(VirusCacheEntryCount(), 3);
  {
    std::lock_guard lock(VirusCacheLock);
    EXPECT_EQ(MyVirusCache.at("http://o.test/0")->iRequested, (count + 2) / 3);
  }
  const std::string statistics = Statistics();
  EXPECT_EQ(std::count(statistics.begin(), statistics.end(), '\n'), count);
  EXPECT_NE(statistics.find("\n" + std::to_string(count - 1) + "; V; http://o.test/"),
            std::string::npos);
}

// The cache file is written when the cache changed, not otherwise; a pass that only
// counts another request of a cached URL is a change.
TEST_F(RecordHandlingTest, OnlyAChangedCacheIsSaved) {
  WorkingQueue.Append(Detection("http://o.test/a", "V", 5));
  EXPECT_EQ(Pass(), 1);
  EXPECT_EQ(ReadWholeFile(dir_.File("viruscache.txt")), "1\n1\nhttp://o.test/a\nV\n1\n5\n");
  std::remove(dir_.File("viruscache.txt").c_str());
  EXPECT_EQ(Pass(), 0);
  EXPECT_FALSE(SaveVirusCacheFileIfChanged("WorkingThread"));
  EXPECT_FALSE(FileExists(dir_.File("viruscache.txt")));
  WorkingQueue.Append(Detection("http://o.test/a", "V", 6));
  EXPECT_EQ(Pass(), 1);
  EXPECT_EQ(ReadWholeFile(dir_.File("viruscache.txt")), "1\n1\nhttp://o.test/a\nV\n2\n6\n");
}

// Beyond MaxCacheEntries the least recently requested entries go, and the drop is logged
// with Debug off; an entry requested again is young again.
TEST_F(RecordHandlingTest, CacheKeepsItsBoundOfEntries) {
  ChangeSettings([](Settings& s) {
    s.Debug = false;
    s.MaxCacheEntries = 3;
  });
  for (int i = 0; i < 5; i++) {
    WorkingQueue.Append(Detection("http://o.test/" + std::to_string(i), "V", 100 + i));
  }
  WorkingQueue.Append(Detection("http://o.test/0", "V", 200));  // requested again
  EXPECT_EQ(Pass(), 6);
  {
    std::lock_guard lock(VirusCacheLock);
    std::vector<std::string> keys;
    for (const auto& [key, entry] : MyVirusCache) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"http://o.test/0", "http://o.test/3", "http://o.test/4"}));
  }
  EXPECT_TRUE(output_.Contains(
      "WorkingThread: the virus cache holds its bound of 3 entries, the 2 least recently "
      "requested were dropped"));
  EXPECT_EQ(ReadWholeFile(dir_.File("viruscache.txt")).rfind("1\n3\n", 0), 0u);
}

// The URL in the line is decoded: an encoded line break in it must not split the line
// or forge another one, nor an encoded ";" forge fields of it.
TEST_F(RecordHandlingTest, DecodedLineBreaksAndSeparatorsStayInsideTheirField) {
  WorkingQueue.Append(Detection("http://o.test/a%0d%0a1;%20forged%3b%20x%3B%2010.0.0.1", "V", 7));
  EXPECT_EQ(Pass(), 1);
  EXPECT_EQ(Statistics(),
            "7; V; http://o.test/a%0D%0A1%3B forged%3B x%3B 10.0.0.1; 10.0.0.7; anonymous\n");
}

TEST_F(RecordHandlingTest, MissingStatisticsFolderStillMergesAndSaves) {
  ChangeSettings([&](Settings& s) { s.StatisticDirectory = dir_.File("no-such-folder/"); });
  WorkingQueue.Append(Detection("http://o.test/a", "V", 5));
  EXPECT_EQ(Pass(), 1);
  EXPECT_EQ(VirusCacheEntryCount(), 1);
  EXPECT_FALSE(FileExists(dir_.File("no-such-folder")));
  EXPECT_EQ(ReadWholeFile(dir_.File("viruscache.txt")), "1\n1\nhttp://o.test/a\nV\n1\n5\n");
}

// The whole filter in library mode with the real engine.
class LibraryModeTest : public FilterTest {
 protected:
  void Configure() {
    WriteDefaultConfiguration();
    SetString("UseClamAVLibrary", "on");
    SetString("ClamAVDBDirectory", Dir().File("db"));
    SetString("ClamAVDirectory", Dir().File("clamav"));
    SetString("AccessForbiddenPageTemplateFilename", Dir().File("template.html"));
    WriteWholeFile(Dir().File("template.html"), "<html>$(Url) $(InfectionName)</html>");
  }

  bool WaitFor(const std::string& text, int count = 1, int milliseconds = 15000) {
    for (int waited = 0; waited < milliseconds; waited += 20) {
      if (output_.Count(text) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Scans content as the response stage does once the scan file is complete.
  bool ScanAs(const std::string& url, const std::string& content) {
    RawData record;
    const std::string path = Dir().File("scan/vir-test");
    WriteWholeFile(path, content);
    std::snprintf(record.szFilename, sizeof record.szFilename, "%s", path.c_str());
    record.szURL = url;
    ScanInLibraryMode(&record);
    if (record.bVirusFound) ReportScanDetection(host_.Context(), &record, 0);
    return record.bVirusFound;
  }
};

TEST_F(LibraryModeTest, DetectionIsRefusedFromTheCacheAfterTheNextTickAndAfterARestart) {
  Configure();
  MakeSignatureDatabase(Dir().File("db"));
  ASSERT_TRUE(Start());
  ASSERT_TRUE(WaitFor("WorkingThread: ClamAV engine loading in: "));
  EXPECT_TRUE(output_.Contains("has "));
  EXPECT_FALSE(bEngineReload.load());

  const std::string url = "http://origin.test/download/eicar.zip";
  EXPECT_FALSE(ScanAs("http://origin.test/download/clean.zip",
                      DeflatedZip("readme.txt", std::string(3000, 'x'))));
  ASSERT_TRUE(ScanAs(url, DeflatedZip("eicar.com", EicarBytes())));
  ASSERT_TRUE(WaitFor("WorkingThread: new entry is created"));

  host_.BeginRequest("GET", url);
  EXPECT_EQ(host_.PreprocHeaders(), SF_STATUS_REQ_FINISHED);
  EXPECT_EQ(host_.Written().rfind("HTTP/1.0 403", 0), 0u);
  Stop();
  EXPECT_EQ(pEngine.load(), nullptr);
  EXPECT_EQ(hClamAVLibrary, nullptr);

  ASSERT_TRUE(Start());
  host_.BeginRequest("GET", url);
  EXPECT_EQ(host_.PreprocHeaders(), SF_STATUS_REQ_FINISHED);
  EXPECT_EQ(host_.Written().rfind("HTTP/1.0 403", 0), 0u);
  host_.BeginRequest("GET", "http://origin.test/download/clean.zip");
  EXPECT_EQ(host_.PreprocHeaders(), SF_STATUS_REQ_NEXT_NOTIFICATION);
}

// Through the response stage: a download found infected by the scan is refused, the
// next request for it from the cache after the working thread's tick, also after a
// restart; a clean download is released unchanged.
TEST_F(LibraryModeTest, InfectedDownloadIsRefusedByTheScanThenFromTheCache) {
  Configure();
  MakeSignatureDatabase(Dir().File("db"));
  ASSERT_TRUE(Start());
  ASSERT_TRUE(WaitFor("WorkingThread: ClamAV engine loading in: "));
  auto response = [](const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };

  const std::string clean = response(DeflatedZip("readme.txt", std::string(20000, 'r')));
  host_.BeginRequest("GET", "http://origin.test/clean.zip");
  EXPECT_EQ(host_.PreprocHeaders(), SF_STATUS_REQ_NEXT_NOTIFICATION);
  host_.SendResponse(clean, 1000);
  host_.EndOfRequest();
  EXPECT_EQ(host_.Delivered(), clean);

  const std::string url = "http://origin.test/Infected.zip";
  host_.BeginRequest("GET", url);
  EXPECT_EQ(host_.PreprocHeaders(), SF_STATUS_REQ_NEXT_NOTIFICATION);
  host_.SendResponse(response(DeflatedZip("eicar.com", EicarBytes())), 100);
  host_.EndOfRequest();
  EXPECT_EQ(host_.Delivered().rfind("HTTP/1.0 403", 0), 0u) << host_.Delivered();
  EXPECT_EQ(host_.Delivered().find("PK"), std::string::npos);
  ASSERT_TRUE(WaitFor("WorkingThread: new entry is created"));

  for (int run = 0; run < 2; run++) {
    SCOPED_TRACE(run == 0 ? "after the tick" : "after a restart");
    host_.BeginRequest("GET", url);
    EXPECT_EQ(host_.PreprocHeaders(), SF_STATUS_REQ_FINISHED);
    EXPECT_EQ(host_.Written().rfind("HTTP/1.0 403", 0), 0u) << host_.Written();
    EXPECT_NE(host_.Written().find("Torvane.Test.EICAR"), std::string::npos);
    EXPECT_EQ(host_.NotificationCount(SF_NOTIFY_SEND_RAW_DATA), 0);
    Stop();
    ASSERT_TRUE(Start());
  }
}

// 10,000 distinct infected URLs from 32 clients at once, each scanned and refused: every
// detection reaches the statistics, the cache and its file while the filter runs; the
// same 10,000 again, now refused from the cache, reach them when the filter stops right
// after them; the memory they took is given back. The figures are printed.
TEST_F(LibraryModeTest, BurstOfDetectionsIsWrittenWholeWhileRunningAndAtTheStop) {
  Configure();
  SetString("Debug", "off");
  MakeSignatureDatabase(Dir().File("db"));
  ASSERT_TRUE(Start());
  ASSERT_TRUE(WaitFor("WorkingThread: ClamAV engine loading in: "));
  constexpr int kClients = 32;
  constexpr int kPerBurst = 10000;
  const std::string response = HttpResponse("200 OK", "Content-Type: application/zip\r\n",
                                            DeflatedZip("eicar.com", EicarBytes()));
  std::atomic<int> refused{0};
  // The URLs of burst b, each fetched once by one of the clients.
  auto burst = [&](int b) {
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; c++) {
      clients.emplace_back([&, c] {
        FakeHost host;
        for (int i = c; i < kPerBurst; i += kClients) {
          host.BeginRequest(
              "GET", "http://origin.test/b" + std::to_string(b) + "/" + std::to_string(i) + ".zip");
          host.PreprocHeaders();
          host.SendResponse(response, 16384);
          host.EndOfRequest();
          if (host.Delivered().rfind("HTTP/1.0 403", 0) == 0) refused++;
        }
      });
    }
    for (auto& client : clients) client.join();
  };
  auto lines = [&] {
    const std::string text = ReadWholeFile(MonthlyStatisticsFile(Dir().File("stat/")));
    return std::count(text.begin(), text.end(), '\n');
  };
  auto savedEntries = [&] {
    const std::string text = ReadWholeFile(Dir().File("viruscache.txt"));
    return text.rfind("1\n", 0) == 0 ? std::atol(text.c_str() + 2) : 0L;
  };
  // The request counters of the saved records (every fourth line of a record), summed.
  auto savedRequests = [&] {
    std::istringstream text(ReadWholeFile(Dir().File("viruscache.txt")));
    std::string line;
    long sum = 0;
    for (int n = 0; std::getline(text, line); n++) {
      if (n >= 2 && (n - 2) % 4 == 2) sum += std::atol(line.c_str());
    }
    return sum;
  };

  const double rssBefore = ProcessStatusMegabytes("VmRSS:");
  const auto start = std::chrono::steady_clock::now();
  burst(0);
  const auto refusedAt = std::chrono::steady_clock::now();
  EXPECT_EQ(refused, kPerBurst);
  std::optional<std::chrono::steady_clock::time_point> mergedAt;
  bool written = false;
  while (!written && std::chrono::steady_clock::now() - refusedAt < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!mergedAt && lines() == kPerBurst && VirusCacheEntryCount() == kPerBurst) {
      mergedAt = std::chrono::steady_clock::now();
    }
    written = mergedAt && savedEntries() == kPerBurst;
  }
  const auto writtenAt = std::chrono::steady_clock::now();
  EXPECT_TRUE(written) << lines() << " lines, " << VirusCacheEntryCount() << " cached, "
                       << savedEntries() << " saved";
  const size_t fileBytes = ReadWholeFile(Dir().File("viruscache.txt")).size();

  const auto again = std::chrono::steady_clock::now();
  burst(0);
  const auto stopping = std::chrono::steady_clock::now();
  Stop();
  const auto stopped = std::chrono::steady_clock::now();
  const double rssAfter = ProcessStatusMegabytes("VmRSS:");
  EXPECT_EQ(refused, 2 * kPerBurst);
  EXPECT_EQ(output_.Count("OnPreProcHeaders: Virus detected, by using internal cache."), kPerBurst);
  EXPECT_EQ(lines(), 2 * kPerBurst);
  EXPECT_EQ(savedEntries(), kPerBurst);
  EXPECT_EQ(savedRequests(), 2 * kPerBurst);
  EXPECT_FALSE(output_.Contains("lost"));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(rssAfter, rssBefore + 64);  // a sanitizer's allocator keeps what was freed
#endif
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::printf(
      "burst of %d from %d clients: refused in %lld ms; all in the statistics and the cache %lld "
      "ms later, in the cache file (%zu bytes) %lld ms later; again from the cache in %lld ms, "
      "the stop right after them took %lld ms; RSS before %.1f MB, peak %.1f MB, after the "
      "stop %.1f MB\n",
      kPerBurst, kClients, static_cast<long long>(ms(refusedAt - start)),
      static_cast<long long>(ms(mergedAt.value_or(writtenAt) - refusedAt)), fileBytes,
      static_cast<long long>(ms(writtenAt - refusedAt)),
      static_cast<long long>(ms(stopping - again)), static_cast<long long>(ms(stopped - stopping)),
      rssBefore, ProcessStatusMegabytes("VmHWM:"), rssAfter);
}

TEST_F(LibraryModeTest, FailedLoadKeepsScansRefusedUntilALaterRunLoads) {
  Configure();
  MakeSignatureDatabase(Dir().File("db"));
  WriteWholeFile(Dir().File("db/broken.ndb"), "not a signature\n");
  ASSERT_TRUE(Start());
  ASSERT_TRUE(WaitFor("WorkingThread: ended abnormaly"));
  EXPECT_TRUE(output_.Contains("WorkingThread: ClamAV cl_loaddbdir: "));
  EXPECT_TRUE(bEngineReload.load());
  EXPECT_FALSE(ScanAs("http://origin.test/e.zip", DeflatedZip("eicar.com", EicarBytes())));
  EXPECT_TRUE(output_.Contains("DoVirusScan: warning engine would be reloaded"));

  // The outer loop unloads the library, pauses and starts again.
  std::remove(Dir().File("db/broken.ndb").c_str());
  ASSERT_TRUE(WaitFor("WorkingThread: ClamAV engine loading in: "));
  EXPECT_TRUE(output_.Contains("UnloadClamAVLibrary: now"));
  EXPECT_FALSE(bEngineReload.load());
  EXPECT_TRUE(ScanAs("http://origin.test/e.zip", DeflatedZip("eicar.com", EicarBytes())));
}

// A signature folder that loads but cannot find the test file (here: one unrelated
// signature) gives no engine: the failure is logged with Debug off, scans say the engine
// is missing, and a later run loads the mended folder.
TEST_F(LibraryModeTest, EngineThatMissesTheTestFileIsNotUsed) {
  Configure();
  SetString("Debug", "off");
  const std::string db = Dir().File("db");
  WriteDatabaseVersion(db, "main", 62);
  WriteDatabaseVersion(db, "daily", 27000);
  WriteWholeFile(db + "/unrelated.hdb", "0123456789abcdef0123456789abcdef:100:Unrelated.Sig\n");
  ASSERT_TRUE(Start());
  ASSERT_TRUE(
      WaitFor("WorkingThread: ClamAV cl_loaddbdir: the engine did not detect the test file"));
  EXPECT_TRUE(output_.Contains("LoadDatabase: error the engine built from " + db +
                               " did not detect the test file, it is not used"));
  EXPECT_EQ(pEngine.load(), nullptr);
  EXPECT_FALSE(bEngineReload.load());
  EXPECT_FALSE(ScanAs("http://origin.test/e.zip", DeflatedZip("eicar.com", EicarBytes())));
  EXPECT_TRUE(output_.Contains("DoVirusScan: error engine == NULL, data could not be scanned"));

  MakeSignatureDatabase(db);
  ASSERT_TRUE(WaitFor("WorkingThread: ClamAV engine loading in: "));
  EXPECT_TRUE(ScanAs("http://origin.test/e.zip", DeflatedZip("eicar.com", EicarBytes())));
}

TEST_F(LibraryModeTest, NewDatabaseIsLoadedAtTheReloadInterval) {
  Configure();
  SetDword("ReloadInterval", 1);
  MakeSignatureDatabase(Dir().File("db"), 62, 27000);
  ASSERT_TRUE(Start());
  ASSERT_TRUE(WaitFor("WorkingThread: reloading of signatures was not necessary or possible"));
  WriteDatabaseVersion(Dir().File("db"), "daily", 27002);
  ASSERT_TRUE(WaitFor("WorkingThread: reloading of signatures was successful"));
  EXPECT_EQ(iDailyVersion.load(), 27002);
  EXPECT_TRUE(output_.Contains("Version: 62.27002"));
}

// The database folder is watched between reloads: a signature file dropped in, rewritten
// or removed is used a few seconds after the folder has been quiet, with ReloadInterval at
// its default and the versions unchanged, and the engine in use scans meanwhile.
class FreshSignaturesTest : public LibraryModeTest {
 protected:
  static constexpr int kReloadWithin = 60000;
  const std::string kReloaded = "WorkingThread: reloading of signatures was successful";

  // With fresh.ndb finding freshContent when that is given.
  void StartWithTheTestDatabase(const std::string& freshContent = "") {
    Configure();
    MakeSignatureDatabase(Dir().File("db"));
    if (!freshContent.empty()) {
      WriteWholeFile(Db("fresh.ndb"), BodySignature("Torvane.Test.Fresh", freshContent));
    }
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitFor("WorkingThread: ClamAV engine loading in: "));
  }
  std::string Db(const std::string& name) const { return Dir().File("db/" + name); }
  // Downloads content in a ZIP through the response stage: true when it was refused.
  bool Infected(const std::string& content) {
    host_.BeginRequest("GET", "http://origin.test/" + std::to_string(++downloads_) + ".zip");
    host_.PreprocHeaders();
    host_.SendResponse(HttpResponse("200 OK", "Content-Type: application/zip\r\n",
                                    DeflatedZip("file.txt", content)),
                       1000);
    host_.EndOfRequest();
    return host_.Delivered().rfind("HTTP/1.0 403", 0) == 0;
  }
  // Waits for the count-th successful reload and prints how long it took from start.
  bool WaitForReload(int count, std::chrono::steady_clock::time_point start, const char* what) {
    const bool reloaded = WaitFor(kReloaded, count, kReloadWithin);
    std::printf("%s: used %lld ms after the change\n", what,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count()));
    return reloaded;
  }

  int downloads_ = 0;
};

TEST_F(FreshSignaturesTest, DroppedFileIsUsedAndItsRemovalToo) {
  StartWithTheTestDatabase();
  const std::string content = "Fresh signature test content, one";
  EXPECT_FALSE(Infected(content));

  auto start = std::chrono::steady_clock::now();
  WriteWholeFile(Db("fresh.ndb"), BodySignature("Torvane.Test.Fresh", content));
  ASSERT_TRUE(WaitForReload(1, start, "a dropped signature file"));
  EXPECT_TRUE(output_.Contains(
      "WorkingThread: database folder changed (fresh.ndb added), the signatures are reloaded once "
      "it has been quiet for 5 s"));
  EXPECT_TRUE(output_.Contains("CheckDatabaseChangesAndReload: database files changed"));
  EXPECT_TRUE(Infected(content));
  EXPECT_TRUE(Infected(EicarBytes()));

  start = std::chrono::steady_clock::now();
  std::remove(Db("fresh.ndb").c_str());
  ASSERT_TRUE(WaitForReload(2, start, "a removed signature file"));
  EXPECT_TRUE(output_.Contains("WorkingThread: database folder changed (fresh.ndb removed)"));
  EXPECT_FALSE(Infected(content));
  EXPECT_EQ(output_.Count("WorkingThread: start reload of signatures"), 2);
}

// A file rewritten in place with the same size in the same second still counts, and an
// ignore list silences a signature.
TEST_F(FreshSignaturesTest, RewrittenFileAndIgnoreList) {
  const std::string first = "Fresh signature test content, one";
  const std::string second = "Fresh signature test content, two";
  StartWithTheTestDatabase(first);
  EXPECT_TRUE(Infected(first));

  auto start = std::chrono::steady_clock::now();
  WriteWholeFile(Db("fresh.ndb"), BodySignature("Torvane.Test.Fresh", second));
  ASSERT_TRUE(WaitForReload(1, start, "a rewritten signature file"));
  EXPECT_TRUE(output_.Contains("WorkingThread: database folder changed (fresh.ndb changed)"));
  EXPECT_FALSE(Infected(first));
  EXPECT_TRUE(Infected(second));

  start = std::chrono::steady_clock::now();
  WriteWholeFile(Db("fresh.ign2"), "Torvane.Test.Fresh\n");
  ASSERT_TRUE(WaitForReload(2, start, "a dropped ignore list"));
  EXPECT_FALSE(Infected(second));
  EXPECT_TRUE(Infected(EicarBytes()));
}

// Files written one after the other, each within the quiet time of the one before, give
// one reload with all of them; files the engine does not load give none.
TEST_F(FreshSignaturesTest, BurstOfChangesGivesOneReload) {
  StartWithTheTestDatabase();
  const auto start = std::chrono::steady_clock::now();
  WriteWholeFile(Db("freshclam.dat"), "the updater's own state");
  for (int i = 0; i < 4; i++) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    WriteWholeFile(Db("burst" + std::to_string(i) + ".ndb"),
                   BodySignature("Torvane.Test.Burst" + std::to_string(i),
                                 "Burst test content " + std::to_string(i)));
  }
  ASSERT_TRUE(WaitForReload(1, start, "a burst of four files"));
  EXPECT_TRUE(output_.Contains("WorkingThread: database folder changed again ("));
  for (int i = 0; i < 4; i++) EXPECT_TRUE(Infected("Burst test content " + std::to_string(i))) << i;
  std::this_thread::sleep_for(kDatabaseQuietTime + std::chrono::seconds(2));
  EXPECT_EQ(output_.Count("WorkingThread: start reload of signatures"), 1);
  EXPECT_EQ(output_.Count(kReloaded), 1);
}

// While the folder is locked the reload waits for the lock to go.
TEST_F(FreshSignaturesTest, LockedFolderWaits) {
  StartWithTheTestDatabase();
  const std::string content = "Fresh signature test content, one";
  WriteWholeFile(Db(".dbLock"), "");
  WriteWholeFile(Db("fresh.ndb"), BodySignature("Torvane.Test.Fresh", content));
  ASSERT_TRUE(WaitFor("CheckDatabaseChangesAndReload: database was locked", 1, kReloadWithin));
  EXPECT_FALSE(Infected(content));
  const auto start = std::chrono::steady_clock::now();
  std::remove(Db(".dbLock").c_str());
  ASSERT_TRUE(WaitForReload(1, start, "a change under the lock, once the lock is gone"));
  EXPECT_TRUE(Infected(content));
}

// A file that breaks the load leaves the engine in use and is not tried again until the
// folder changes.
TEST_F(FreshSignaturesTest, BrokenFileIsTriedOnce) {
  const std::string content = "Fresh signature test content, one";
  StartWithTheTestDatabase(content);
  WriteWholeFile(Db("broken.ndb"), "not a signature\n");
  ASSERT_TRUE(WaitFor("WorkingThread: reloading of signatures failed, the engine in use stays", 1,
                      kReloadWithin));
  std::this_thread::sleep_for(kDatabaseQuietTime + std::chrono::seconds(2));
  EXPECT_EQ(output_.Count("reloading of signatures failed"), 1);
  EXPECT_TRUE(Infected(content));
  std::remove(Db("broken.ndb").c_str());
  ASSERT_TRUE(WaitFor(kReloaded, 1, kReloadWithin));
}

}  // namespace
