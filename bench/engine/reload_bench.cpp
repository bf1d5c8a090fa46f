// Prints what a signature reload costs in library mode, with a large database made at
// run time (the test signatures plus SIGNATURES hash signatures of made-up files):
//   - the first load and one reload: time, the process's resident memory before,
//     at its peak during and after the reload;
//   - downloads that were to be scanned, made by CLIENTS threads without pause while
//     the reload runs: how many completed and how many of them went out unscanned.
// Usage: reload_bench [SIGNATURES [CLIENTS]]
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/registry.h"
#include "filter/core/settings.h"
#include "filter/scan/engine_library.h"
#include "filter/worker/working_queue.h"
#include "tests/support/engine_files.h"
#include "tests/support/fake_host.h"
#include "tests/support/filter_fixture.h"
#include "tests/support/test_content.h"

ISAPI_EXPORT BOOL GetFilterVersion(HTTP_FILTER_VERSION* pVer);
ISAPI_EXPORT BOOL TerminateFilter(DWORD dwFlags);

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char kCleanLine[] = "DoVirusScan: No virus detected. Scan takes: ";
constexpr const char kLoadedLine[] = "WorkingThread: ClamAV engine loading in: ";

double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

bool WaitFor(const DebugOutputCapture& capture, const char* text, int count, int seconds) {
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (capture.Count(text) < count) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The milliseconds of the n-th engine-loading line (counted from 1).
double LoadMilliseconds(const DebugOutputCapture& capture, int n) {
  int seen = 0;
  for (const std::string& message : capture.Messages()) {
    if (message.rfind(kLoadedLine, 0) != 0) continue;
    if (++seen == n) return std::strtod(message.c_str() + std::strlen(kLoadedLine), nullptr);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t signatures = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2150000;
  const int clients = argc > 2 ? std::max(1, std::atoi(argv[2])) : 8;

  TempDir dir;
  const std::string db = dir.File("db");
  MakeSignatureDatabase(db, 62, 27000);
  const auto madeAt = Clock::now();
  WriteHashSignatures(db + "/bench-synthetic.hdb", signatures);
  std::printf("reload_bench: %" PRIu64
              " synthetic hash signatures written in %.0f ms, %d clients\n",
              signatures, Milliseconds(Clock::now() - madeAt), clients);

  WriteLibraryModeRegistry(dir.Path(), db);
  const char* key = kConfigurationKey;
  WriteRegistryDword(key, "ReloadInterval", 1);  // a check every tick
  if (const char* concurrent = std::getenv("RELOAD_BENCH_CONCURRENT")) {
    WriteRegistryString(key, "ConcurrentDatabaseReload", concurrent);
  }

  DebugOutputCapture capture;
  const double rssStart = ProcessStatusMegabytes("VmRSS:");
  HTTP_FILTER_VERSION version{};
  if (!GetFilterVersion(&version)) {
    std::printf("reload_bench: the filter did not start\n");
    return 1;
  }
  if (!WaitFor(capture, kLoadedLine, 1, 600) || pEngine.load() == nullptr) {
    std::printf("reload_bench: no engine was built\n");
    TerminateFilter(0);
    return 1;
  }
  const double rssLoaded = ProcessStatusMegabytes("VmRSS:");
  std::printf("first load:                   %9.0f ms, RSS %6.0f MB -> %6.0f MB\n",
              LoadMilliseconds(capture, 1), rssStart, rssLoaded);

  // Downloads without pause. Those that end while the reload runs are kept to be
  // checked: scanned ones have their URL in a scan-result line.
  std::atomic<bool> reloading{false};
  std::atomic<bool> stop{false};
  std::atomic<int> before{0};
  std::vector<std::vector<std::string>> during(clients);
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      FakeHost host;
      for (uint32_t n = 0; !stop; ++n) {
        const std::string response =
            HttpResponse("200 OK", "Content-Type: application/zip\r\n",
                         CleanZipOfSize(20000, 100000u * static_cast<uint32_t>(t) + n));
        const std::string url =
            "http://origin.test/c" + std::to_string(t) + "-" + std::to_string(n) + ".zip";
        host.BeginRequest("GET", url);
        host.PreprocHeaders();
        host.SendResponse(response, 8192);
        host.EndOfRequest();
        if (reloading) {
          during[t].push_back(url);
        } else if (during[t].empty()) {
          before++;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));

  // A new daily version: the next tick's check reloads.
  std::atomic<bool> sampling{true};
  std::atomic<double> rssPeak{0};
  const double rssBefore = ProcessStatusMegabytes("VmRSS:");
  std::thread sampler([&] {
    while (sampling) {
      const double rss = ProcessStatusMegabytes("VmRSS:");
      if (rss > rssPeak) rssPeak = rss;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const int downloadsBefore = before.load();
  reloading = true;
  const auto reloadStart = Clock::now();
  WriteDatabaseVersion(db, "daily", 27001);
  const bool reloaded =
      WaitFor(capture, "WorkingThread: reloading of signatures was successful", 1, 600);
  const double wall = Milliseconds(Clock::now() - reloadStart);
  reloading = false;
  sampling = false;
  sampler.join();
  const double rssAfter = ProcessStatusMegabytes("VmRSS:");
  stop = true;
  for (auto& thread : threads) thread.join();
  while (WorkingQueue.TryTake()) {
  }

  int downloadsDuring = 0;
  int unscanned = 0;
  const std::vector<std::string> messages = capture.Messages();
  for (const auto& urls : during) {
    for (const std::string& url : urls) {
      downloadsDuring++;
      const std::string tail = " -> " + url + ".";
      bool scanned = false;
      for (const std::string& message : messages) {
        if (message.rfind(kCleanLine, 0) == 0 && message.size() >= tail.size() &&
            message.compare(message.size() - tail.size(), tail.size(), tail) == 0) {
          scanned = true;
          break;
        }
      }
      if (!scanned) unscanned++;
    }
  }

  if (!reloaded) std::printf("reload_bench: the reload did not finish\n");
  std::printf("reload:                       %9.0f ms (%.0f ms from the version change)\n",
              LoadMilliseconds(capture, 2), wall);
  std::printf("RSS before / peak / after:    %6.0f MB / %6.0f MB / %6.0f MB\n", rssBefore,
              static_cast<double>(rssPeak), rssAfter);
  std::printf("downloads before the reload:  %d in 2 s\n", downloadsBefore);
  std::printf("downloads during the reload:  %d, of them unscanned: %d\n", downloadsDuring,
              unscanned);
  TerminateFilter(0);
  return 0;
}
