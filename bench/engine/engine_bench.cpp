// Prints the in-process engine's figures:
//   - the request-header stage refusing a cached URL (and letting an uncached one on);
//   - library mode, first response chunk to release of a clean 2,000,000-byte ZIP,
//     one download and eight at once, against cl_scanfile alone on the same file;
//   - the engine load time for the test signature database.
// Usage: engine_bench [ITERATIONS]
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/registry.h"
#include "filter/cache/virus_cache.h"
#include "filter/core/debug_msg.h"
#include "filter/core/settings.h"
#include "filter/request/client_pages.h"
#include "filter/scan/engine_library.h"
#include "filter/worker/working_queue.h"
#include "tests/support/engine_files.h"
#include "tests/support/fake_host.h"
#include "tests/support/filter_fixture.h"
#include "tests/support/test_clamd.h"
#include "tests/support/test_content.h"

// Runs three measurements in turn in a single process, each leaving state for the next. The
// refusal stage publishes settings, fills the virus cache and drives the request-header stage
// directly. The library-mode stage writes a signature database and registry into the shared
// temporary directory, starts the filter with GetFilterVersion, waits for its engine and ends with
// TerminateFilter. The load stage comes last because it reads the database made before it. Scans
// inside the filter are counted from captured debug lines; times come from a steady clock read
// around the calls.
ISAPI_EXPORT BOOL GetFilterVersion(HTTP_FILTER_VERSION* pVer);
ISAPI_EXPORT BOOL TerminateFilter(DWORD dwFlags);

namespace {

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct Summary {
  double median = 0, mean = 0, max = 0;
};

// Takes its values by copy because it sorts them. An empty list gives zeros; for an even count the
// median is the upper of the two middle values, so 20 values give index 10, the eleventh smallest.
Summary Summarise(std::vector<double> values) {
  Summary s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  s.median = values[values.size() / 2];
  s.max = values.back();
  for (double v : values) s.mean += v;
  s.mean /= static_cast<double>(values.size());
  return s;
}

void Print(const char* what, const Summary& s, const char* unit) {
  std::printf("%-58s median %9.3f %s  mean %9.3f %s  max %9.3f %s\n", what, s.median, unit, s.mean,
              unit, s.max, unit);
}

// The engine remembers files it found clean by their digest; each variant has bytes
// of its own, so that every scan is a real one.
std::string Variant(int number) { return CleanZipOfSize(2000000, 1000 + number); }

// Throws away what waits in WorkingQueue without processing it. LogQueue is not touched here;
// callers empty it themselves.
void DrainQueues() {
  while (WorkingQueue.TryTake()) {
  }
}

void BenchCachedRefusal(int iterations) {
  // The current settings are copied and the copy is published, so the object other holders may
  // share is not changed in place.
  auto settings = std::make_shared<Settings>(*CurrentSettings());
  settings->Debug = false;
  PublishSettings(settings);
  AccessDeniedTemplate = "<html><body>Access denied: $(Url) $(InfectionName)</body></html>";
  ClearVirusCache();
  // Fills the cache with cached0 to cached9999, so cached77 below is a hit among 10,000 entries.
  for (int i = 0; i < 10000; i++) {
    DetectionRecord record;
    const std::string url = "http://cached" + std::to_string(i) + ".test/file.exe";
    record.szURI = url;
    record.szVirusName = "Bench.Virus";
    MergeIntoVirusCache(record);
  }
  FakeHost host;
  auto run = [&](const std::string& url) {
    std::vector<double> times;
    for (int i = 0; i < iterations; i++) {
      host.BeginRequest("GET", url);
      // Only the header stage is timed: BeginRequest has already run, and the draining below
      // starts after the time is stored.
      const auto start = Clock::now();
      host.PreprocHeaders();
      times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      // Emptying the queues every 256 requests keeps entries from piling up over a long run, which
      // could distort later timings.
      if (i % 256 == 0) {
        DrainQueues();
        while (LogQueue.TryTake()) {
        }
      }
    }
    DrainQueues();
    while (LogQueue.TryTake()) {
    }
    return Summarise(times);
  };
  // One untimed request shows whether the cached URL is really answered with 403. If not, the
  // figures are still printed, followed by a warning that they do not measure a refusal.
  host.BeginRequest("GET", "http://cached77.test/file.exe");
  host.PreprocHeaders();
  const bool refused = host.Written().find(" 403") != std::string::npos;
  Print("request-header stage, cached URL refused (10000 cached)",
        run("http://cached77.test/file.exe"), "us");
  Print("request-header stage, uncached URL goes on", run("http://plain.test/file.exe"), "us");
  if (!refused) std::printf("  warning: the cached URL was not answered with 403\n");
  ClearVirusCache();
}

struct Download {
  double milliseconds = 0;
  bool released = false;
};

// Each call has its own FakeHost, so several threads can run it at once. The clock covers
// SendResponse alone, leaving out the request headers and EndOfRequest; released means the
// delivered bytes equal the response exactly, head included.
Download OneDownload(const std::string& response, size_t chunk, const std::string& url) {
  FakeHost host;
  host.BeginRequest("GET", url);
  host.PreprocHeaders();
  const auto start = Clock::now();
  host.SendResponse(response, chunk);
  Download d;
  d.milliseconds = Milliseconds(Clock::now() - start);
  d.released = host.Delivered() == response;
  host.EndOfRequest();
  return d;
}

// The capture keeps growing, so callers count before and after a section and use the difference.
int CountScans(const DebugOutputCapture& capture) {
  return capture.Count("DoVirusScan: No virus detected. Scan takes: ");
}

void BenchLibraryMode(int iterations, const TempDir& dir) {
  const std::string db = dir.File("db");
  MakeSignatureDatabase(db);
  WriteLibraryModeRegistry(dir.Path(), db);

  // The capture must exist before the filter starts, or the engine-loading line awaited below
  // could be missed.
  DebugOutputCapture capture;
  HTTP_FILTER_VERSION version{};
  if (!GetFilterVersion(&version)) {
    std::printf("library mode: the filter did not start\n");
    return;
  }
  // Polls for at most 3000 times 10 ms, about 30 seconds. Running out of time is not reported
  // here; the engine check that follows decides whether to go on.
  for (int i = 0; i < 3000 && !capture.Contains("WorkingThread: ClamAV engine loading in: "); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (pEngine.load() == nullptr) {
    std::printf("library mode: no engine was built\n");
    TerminateFilter(0);
    return;
  }

  const std::string file = dir.File("clean.zip");
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: " +
                           std::to_string(2000000) + "\r\n\r\n";
  // Runs on through all sections so that no ZIP is used twice. With 20 iterations the single scans
  // take 0 to 19, the parallel ones 20 to 59, the single downloads 60 to 79 and the concurrent
  // ones 80 to 119.
  int variant = 0;

  // The engine alone on a file in the state the filter's scan file is in when scanned:
  // new (rewriting one over its old contents would make ext4 write it out on close),
  // its pages just written.
  std::vector<double> engineTimes;
  unsigned long blocks = 0;
  for (int i = 0; i < iterations; i++) {
    unlink(file.c_str());
    WriteWholeFile(file, Variant(variant++));
    // Taken after the file is written and before the clock starts, so neither the writing nor a
    // wait for the lock is timed.
    std::lock_guard lock(EngineLock);
    const char* name = nullptr;
    unsigned long scanned = 0;
    const auto start = Clock::now();
    const int result = ClamScanFile(file.c_str(), &name, &scanned, pEngine.load());
    engineTimes.push_back(Milliseconds(Clock::now() - start));
    if (result != kScanClean) std::printf("  warning: cl_scanfile answered %d\n", result);
    blocks = scanned;
  }
  Print("cl_scanfile alone, clean 2,000,000-byte ZIP", Summarise(engineTimes), "ms");
  std::printf("  %lu blocks of 4096 bytes scanned per call\n", blocks);

  // The engine alone on eight distinct files at once, one thread each.
  std::vector<double> engineWalls;
  // A quarter of the iterations, but at least one round: 20 gives 5 rounds, and 3 gives 1.
  for (int round = 0; round < std::max(1, iterations / 4); round++) {
    std::vector<std::string> files;
    for (int t = 0; t < 8; t++) {
      files.push_back(dir.File("parallel" + std::to_string(t) + ".zip"));
      unlink(files.back().c_str());
      WriteWholeFile(files.back(), Variant(variant++));
    }
    std::vector<std::thread> threads;
    // The files are already written, so the wall time runs from starting the first thread until
    // the last one is joined.
    const auto start = Clock::now();
    for (const std::string& path : files) {
      threads.emplace_back([&path] {
        const char* name = nullptr;
        unsigned long scanned = 0;
        if (ClamScanFile(path.c_str(), &name, &scanned, pEngine.load()) != kScanClean) {
          std::printf("  warning: cl_scanfile did not answer clean\n");
        }
      });
    }
    for (auto& thread : threads) thread.join();
    engineWalls.push_back(Milliseconds(Clock::now() - start));
  }
  Print("cl_scanfile alone, 8 files at once (wall)", Summarise(engineWalls), "ms");

  // One download at a time, in chunks of 8 KiB.
  const int scansBefore = CountScans(capture);
  std::vector<double> single;
  // Turns false at the first altered download and is not reset for the concurrent rounds, so the
  // last release message covers both groups.
  bool allReleased = true;
  for (int i = 0; i < iterations; i++) {
    // The ZIP is built before the call, and OneDownload starts its clock later, so making the
    // content is not timed.
    Download d = OneDownload(head + Variant(variant++), 8192,
                             "http://origin.test/clean" + std::to_string(i) + ".zip");
    single.push_back(d.milliseconds);
    allReleased = allReleased && d.released;
  }
  const int singleScans = CountScans(capture) - scansBefore;
  Print("first chunk to release, one download", Summarise(single), "ms");
  std::printf("  %d of %d downloads scanned, %s\n", singleScans, iterations,
              allReleased ? "all released unchanged" : "NOT all released unchanged");

  // Eight downloads at once; their scans run side by side on the one engine.
  const int parallel = 8;
  std::vector<double> concurrent;
  std::vector<double> walls;
  int concurrentScans = 0;
  for (int round = 0; round < std::max(1, iterations / 4); round++) {
    const int before = CountScans(capture);
    // Sized before the threads start and not resized afterwards: each thread writes only its own
    // element, so no lock is needed. The index is captured by value because the loop changes it.
    std::vector<Download> results(parallel);
    std::vector<std::string> responses;
    for (int t = 0; t < parallel; t++) responses.push_back(head + Variant(variant++));
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int t = 0; t < parallel; t++) {
      threads.emplace_back([&, t] {
        results[t] = OneDownload(
            responses[t], 8192,
            "http://origin.test/r" + std::to_string(round) + "-" + std::to_string(t) + ".zip");
      });
    }
    // Joining comes before the results are read and before the responses, which the threads use by
    // reference, go out of scope.
    for (auto& thread : threads) thread.join();
    walls.push_back(Milliseconds(Clock::now() - start));
    for (const Download& d : results) {
      // Every download adds a time while a round adds one wall time, so 5 rounds give 40 values
      // here and 5 in walls.
      concurrent.push_back(d.milliseconds);
      allReleased = allReleased && d.released;
    }
    concurrentScans += CountScans(capture) - before;
  }
  Print("first chunk to release, 8 downloads at once (each)", Summarise(concurrent), "ms");
  Print("8 downloads at once, all released (wall)", Summarise(walls), "ms");
  std::printf("  %d of %zu downloads scanned, %s\n", concurrentScans, concurrent.size(),
              allReleased ? "all released unchanged" : "NOT all released unchanged");
  if (singleScans == 0) {
    std::printf(
        "  note: no scan ran through the response stage; its figures are not scan figures\n");
  }
  TerminateFilter(0);
}

// Needs the db directory that BenchLibraryMode fills. Each pass loads the library, builds the
// engine and unloads again, so no pass starts with the library left loaded by the one before; a
// failed library load ends the stage without figures.
void BenchEngineLoad(int iterations, const TempDir& dir) {
  auto settings = std::make_shared<Settings>(*CurrentSettings());
  settings->Debug = false;
  settings->ClamAVDBDirectory = dir.File("db");
  settings->ClamAVTempDirectory = dir.File("tmp");
  PublishSettings(settings);
  std::vector<double> libraryTimes;
  std::vector<double> loadTimes;
  int32_t signatures = 0;
  for (int i = 0; i < iterations; i++) {
    auto start = Clock::now();
    if (!LoadClamAVLibrary()) {
      std::printf("engine load: the engine library could not be loaded\n");
      return;
    }
    libraryTimes.push_back(Milliseconds(Clock::now() - start));
    {
      std::lock_guard lock(EngineLock);
      // The clock restarts once the lock is held, so waiting for it does not count as load time.
      start = Clock::now();
      signatures = LoadDatabase();
      loadTimes.push_back(Milliseconds(Clock::now() - start));
    }
    UnloadClamAVLibrary();
  }
  Print("engine library load and cl_init", Summarise(libraryTimes), "ms");
  Print("engine load (cl_load + compile), test database", Summarise(loadTimes), "ms");
  std::printf("  %d signatures loaded\n", signatures);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1. The default of 20 means 20,000 header
  // requests per URL, 20 single scans and downloads, and 10 engine loads.
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  TempDir dir;
  BenchCachedRefusal(iterations * 1000);
  BenchLibraryMode(iterations, dir);
  BenchEngineLoad(std::max(1, iterations / 2), dir);
  return 0;
}
