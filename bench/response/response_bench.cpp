// Prints what the filter costs on the response path, for responses fed through the
// test host in 16 KiB chunks:
//   - a 10 KB HTML page (not scanned): the filter's own time per response beside the
//     host's time to deliver it with no filter;
//   - a clean 2,000,000-byte ZIP (scanned by clamdscan against a private clamd): the
//     time from the first chunk to the release against clamdscan alone on a file just
//     written into the scan folder. clamd skips files whose digest it found clean
//     before, so every response and every bare scan gets a ZIP of its own;
//   - for each: bytes held, bytes of held data copied inside the filter, pages
//     committed, and whether committed memory stayed within the held bytes plus one page;
//     calls that change the address space (mmap, munmap, madvise, mprotect) per response;
//   - the 10 KB page on 8 threads at once, each with a host of its own: the process's
//     CPU time per response with the filter and without.
// It prints figures; it is not a test.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/response/copy_counter.h"
#include "common/registry.h"
#include "filter/core/raw_data.h"
#include "filter/core/response_buffer.h"
#include "filter/core/settings.h"
#include "filter/scan/engine_library.h"
#include "tests/support/address_space_calls.h"
#include "tests/support/fake_host.h"
#include "tests/support/filter_fixture.h"
#include "tests/support/test_clamd.h"
#include "tests/support/test_content.h"

ISAPI_EXPORT BOOL GetFilterVersion(HTTP_FILTER_VERSION* pVer);
ISAPI_EXPORT DWORD HttpFilterProc(HTTP_FILTER_CONTEXT* pfc, DWORD notificationType,
                                  LPVOID pvNotification);
ISAPI_EXPORT BOOL TerminateFilter(DWORD dwFlags);

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kChunkSize = 16384;

double Microseconds(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

bool Overlaps(const void* p, size_t n, const void* begin, size_t size) {
  auto* a = static_cast<const char*>(p);
  auto* b = static_cast<const char*>(begin);
  return b != nullptr && a < b + size && b < a + n;
}

// What one response cost.
struct Run {
  double filterUs = 0;          // inside HttpFilterProc, every notification
  double hostUs = 0;            // the host's whole delivery, filter included
  double firstToReleaseUs = 0;  // first chunk to the notification that released the data
  double releasingUs = 0;       // that notification alone (for a scan: close, scan, release)
  std::vector<double> chunkUs;  // each raw-data notification before the release
  uint32_t held = 0;            // bytes held in the filter's buffer
  uint32_t pages = 0;           // pages committed for them
  uint32_t scanFileBytes = 0;   // body bytes written to the scan file
  uint64_t heldCopyBytes = 0;   // bytes of response data copied in memory by the filter
  uint64_t otherCopyBytes = 0;  // other memcpy bytes inside the filter
  size_t lostCopies = 0;
  size_t addressSpaceCalls = 0;  // mmap, munmap, madvise, mprotect inside the filter
  bool intact = false;           // the client received the response byte for byte
};

class Bench {
 public:
  explicit Bench(FakeHost& host) : host_(host) {}

  // Feeds response through the host as a real host does: each chunk in a host buffer,
  // handed to the filter (unless it switched raw data off), then delivered.
  Run Feed(const std::string& response, const std::string& url, bool withFilter) {
    Run run;
    host_.BeginRequest("GET", url);
    std::string delivered;
    const Clock::time_point start = Clock::now();
    if (withFilter) Notify(run, SF_NOTIFY_PREPROC_HEADERS, nullptr, 0, nullptr);
    bool released = false;
    size_t writtenSoFar = 0;  // WriteClient output reaches the client before the chunk
    for (size_t at = 0; at < response.size(); at += kChunkSize) {
      std::vector<char> buffer(response.begin() + at,
                               response.begin() + std::min(at + kChunkSize, response.size()));
      HTTP_FILTER_RAW_DATA raw{buffer.data(), static_cast<DWORD>(buffer.size()),
                               static_cast<DWORD>(buffer.size()), 0};
      if (withFilter && !host_.IsDisabled(SF_NOTIFY_SEND_RAW_DATA)) {
        const size_t written = host_.Written().size();
        DWORD status = Notify(run, SF_NOTIFY_SEND_RAW_DATA, &raw, buffer.size(), buffer.data());
        if (status != SF_STATUS_REQ_NEXT_NOTIFICATION) break;
        // Released as the notification's data, or (a body beyond the memory part) with
        // WriteClient.
        const bool out = raw.cbInData > 0 || host_.Written().size() > written;
        if (!released && !out) run.chunkUs.push_back(lastUs_);
        if (!released && out) {
          released = true;
          run.releasingUs = lastUs_;
          run.firstToReleaseUs = Microseconds(Clock::now() - start);
        }
      }
      delivered += host_.Written().substr(writtenSoFar);
      writtenSoFar = host_.Written().size();
      delivered.append(static_cast<const char*>(raw.pvInData), raw.cbInData);
    }
    if (withFilter && !host_.IsDisabled(SF_NOTIFY_END_OF_REQUEST)) {
      Notify(run, SF_NOTIFY_END_OF_REQUEST, nullptr, 0, nullptr);
    }
    delivered += host_.Written().substr(writtenSoFar);
    run.hostUs = Microseconds(Clock::now() - start);
    run.intact = delivered == response;
    return run;
  }

 private:
  DWORD Notify(Run& run, DWORD notification, HTTP_FILTER_RAW_DATA* raw, size_t chunkSize,
               const void* chunk) {
    HTTP_FILTER_PREPROC_HEADERS headers{};
    void* data = notification == SF_NOTIFY_PREPROC_HEADERS ? static_cast<void*>(&headers)
                                                           : static_cast<void*>(raw);
    StartCounting();
    StartCountingAddressSpaceCalls();
    const Clock::time_point before = Clock::now();
    DWORD status = HttpFilterProc(host_.Context(), notification, data);
    lastUs_ = Microseconds(Clock::now() - before);
    run.filterUs += lastUs_;
    run.addressSpaceCalls += StopCountingAddressSpaceCalls().size();
    const size_t calls = StopCounting();
    run.lostCopies += LostCopies();

    auto* record = static_cast<RawData*>(host_.Context()->pFilterContext);
    if (record != nullptr) {
      heldBuffer_ = record->pBuffer;
      heldSize_ = record->dwBufferSize;
      run.held = record->dwBytesStored;
      run.pages = record->dwPagesCommitted;
      run.scanFileBytes = record->BytesWritten;
    }
    for (size_t i = 0; i < calls; ++i) {
      const CopyCall& call = RecordedCopy(i);
      bool ofResponse = Overlaps(call.source, call.bytes, chunk, chunkSize) ||
                        Overlaps(call.source, call.bytes, heldBuffer_, heldSize_) ||
                        Overlaps(call.target, call.bytes, heldBuffer_, heldSize_);
      (ofResponse ? run.heldCopyBytes : run.otherCopyBytes) += call.bytes;
    }
    return status;
  }

  FakeHost& host_;
  const void* heldBuffer_ = nullptr;
  size_t heldSize_ = 0;
  double lastUs_ = 0;
};

// clamdscan alone on the file, as the filter starts it; microseconds.
double BareScan(const std::string& scanner, const std::string& file) {
  std::vector<std::string> args = {scanner, "--fdpass", "--no-summary", file};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 01 /* O_WRONLY */, 0);
  const Clock::time_point start = Clock::now();
  pid_t pid = -1;
  int status = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    waitpid(pid, &status, 0);
  }
  double us = Microseconds(Clock::now() - start);
  posix_spawn_file_actions_destroy(&actions);
  return us;
}

void PrintMemory(const char* name, const Run& run) {
  const uint32_t page = PageSize.load();
  const uint64_t committed = static_cast<uint64_t>(run.pages) * page;
  std::printf("  %-28s %u\n", "bytes held:", run.held);
  std::printf("  %-28s %llu (%.2f per held byte)\n",
              "held data copied in memory:", static_cast<unsigned long long>(run.heldCopyBytes),
              run.held ? static_cast<double>(run.heldCopyBytes) / run.held : 0.0);
  std::printf("  %-28s %llu\n",
              "other memcpy bytes:", static_cast<unsigned long long>(run.otherCopyBytes));
  std::printf("  %-28s %u (%llu bytes; held + one page = %llu) %s\n", "pages committed:", run.pages,
              static_cast<unsigned long long>(committed),
              static_cast<unsigned long long>(run.held) + page,
              committed <= static_cast<uint64_t>(run.held) + page ? "within" : "OVER");
  std::printf("  %-28s %zu\n", "address-space calls:", run.addressSpaceCalls);
  if (run.lostCopies > 0) std::printf("  (%zu copy calls not recorded)\n", run.lostCopies);
  (void)name;
}

double ProcessCpuMicroseconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto us = [](const timeval& t) { return t.tv_sec * 1e6 + static_cast<double>(t.tv_usec); };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

// The page on `threads` threads at once, `rounds` responses each: the process's CPU
// time per response and the responses per second.
void FeedOnThreads(const std::string& page, int threads, int rounds, bool withFilter,
                   double* cpuUsPerResponse, double* perSecond, bool* intact) {
  std::vector<std::thread> workers;
  std::vector<int> broken(threads, 0);
  const double cpuStart = ProcessCpuMicroseconds();
  const Clock::time_point start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      FakeHost host;
      Bench bench(host);
      for (int i = 0; i < rounds; ++i) {
        if (!bench.Feed(page, "http://origin.test/page.html", withFilter).intact) broken[t]++;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  const double seconds = Microseconds(Clock::now() - start) / 1e6;
  const double responses = static_cast<double>(threads) * rounds;
  *cpuUsPerResponse = (ProcessCpuMicroseconds() - cpuStart) / responses;
  *perSecond = responses / seconds;
  for (int count : broken) *intact = *intact && count == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int htmlRounds = argc > 1 ? std::atoi(argv[1]) : 3000;
  const int zipRounds = argc > 2 ? std::atoi(argv[2]) : 15;
  // The scan folder (and the bare scan's file) may lie elsewhere, on a tmpfs for one.
  const std::string scanParent = argc > 3 ? std::string(argv[3]) + "/" : "";

  TempDir dir;
  setenv("TORVANE_REGISTRY", dir.File("registry.reg").c_str(), 1);
  TestClamd clamd(dir.Path());
  if (!clamd.Ready()) {
    std::fprintf(stderr, "response_bench: clamd did not start: %s\n", clamd.Error().c_str());
    return 1;
  }
  for (const char* sub : {"scan", "stat", "tmp"}) mkdir(dir.File(sub).c_str(), 0700);
  auto set = [](const char* name, const std::string& value) {
    WriteRegistryString(kConfigurationKey, name, value.c_str());
  };
  set("DebugFilename", dir.File("Torvane.log"));
  set("Debug", "off");
  set("UseClamAVLibrary", "off");
  set("ClamAVDirectory", clamd.ScannerDirectory());
  std::string scanFolder = dir.File("scan");
  if (!scanParent.empty()) {
    char pattern[512];
    std::snprintf(pattern, sizeof pattern, "%storvane-bench-XXXXXX", scanParent.c_str());
    if (mkdtemp(pattern) == nullptr) {
      std::fprintf(stderr, "response_bench: cannot make a folder in %s\n", scanParent.c_str());
      return 1;
    }
    scanFolder = std::string(pattern) + "/";
  }
  set("ClamAVScanDirectory", scanFolder);
  set("StatisticDirectory", dir.File("stat"));
  set("VirusCacheFilename", dir.File("viruscache.txt"));
  set("URIexceptionFilename", dir.File("exceptions.txt"));
  set("AccessForbiddenPageTemplateFilename", ProjectSourceDir() + "/data/access-denied.html");

  DebugOutputCapture output;
  HTTP_FILTER_VERSION version{};
  if (!GetFilterVersion(&version)) {
    std::fprintf(stderr, "response_bench: GetFilterVersion failed\n");
    return 1;
  }
  FakeHost host;
  Bench bench(host);
  std::printf(
      "response_bench: chunks of %zu bytes, page size %u, MaxSizeForScanning %u, scan "
      "folder %s\n\n",
      kChunkSize, PageSize.load(), CurrentSettings()->MaxSizeForScanning, scanFolder.c_str());

  // A 10 KB HTML page: analysed on its first chunk and passed through unscanned.
  {
    const std::string page = HttpResponse("200 OK", "Content-Type: text/html\r\n", HtmlPage(10000));
    std::vector<double> filterUs, withUs, aloneUs;
    Run last;
    bool intact = true;
    for (int i = -100; i < htmlRounds; ++i) {  // the first 100 warm up
      Run alone = bench.Feed(page, "http://origin.test/page.html", false);
      Run with = bench.Feed(page, "http://origin.test/page.html", true);
      intact = intact && alone.intact && with.intact;
      if (i < 0) continue;
      aloneUs.push_back(alone.hostUs);
      withUs.push_back(with.hostUs);
      filterUs.push_back(with.filterUs);
      last = with;
    }
    std::printf("HTML page, %zu bytes, not scanned (%d responses)%s\n", page.size(), htmlRounds,
                intact ? "" : "  DELIVERY NOT INTACT");
    std::printf("  %-28s %.1f us (median)\n", "filter's own time:", Median(filterUs));
    std::printf("  %-28s %.1f us (median)\n", "host, no filter:", Median(aloneUs));
    std::printf("  %-28s %.1f us (median)\n", "host with the filter:", Median(withUs));
    PrintMemory("html", last);
    std::printf("\n");

    const int threads = 8;
    double cpuWith = 0, cpuAlone = 0, rateWith = 0, rateAlone = 0;
    bool threadedIntact = true;
    FeedOnThreads(page, threads, htmlRounds / 2, false, &cpuAlone, &rateAlone, &threadedIntact);
    FeedOnThreads(page, threads, htmlRounds / 2, true, &cpuWith, &rateWith, &threadedIntact);
    std::printf("HTML page on %d threads at once (%d responses each)%s\n", threads, htmlRounds / 2,
                threadedIntact ? "" : "  DELIVERY NOT INTACT");
    std::printf("  %-28s %.1f us CPU per response, %.0f responses/s\n",
                "host with the filter:", cpuWith, rateWith);
    std::printf("  %-28s %.1f us CPU per response, %.0f responses/s\n",
                "host, no filter:", cpuAlone, rateAlone);
    std::printf("\n");
  }

  // A clean ZIP of 2,000,000 bytes: held whole, written to the scan file, scanned.
  {
    const std::string bareFile = scanFolder + "bare.zip";
    uint32_t seed = 1000;
    std::string zip;
    std::string response;
    std::vector<double> releaseUs, releasingUs, bareUs;
    Run last;
    bool intact = true;
    int scans = 0;
    for (int i = -2; i < zipRounds; ++i) {  // two warm-up rounds
      zip = CleanZipOfSize(2000000, seed++);
      response = HttpResponse("200 OK", "Content-Type: application/zip\r\n", zip);
      const int before = output.Count("DoVirusScan: No virus detected. Scan takes: ");
      Run with =
          bench.Feed(response, "http://origin.test/archive" + std::to_string(i) + ".zip", true);
      const bool scanned = output.Count("DoVirusScan: No virus detected. Scan takes: ") > before;
      unlink(bareFile.c_str());  // a new file, as the filter's scan file is
      WriteWholeFile(bareFile, CleanZipOfSize(2000000, seed++));
      double bare = BareScan(clamd.ScannerPath(), bareFile);
      intact = intact && with.intact;
      if (i < 0) continue;
      scans += scanned ? 1 : 0;
      releaseUs.push_back(with.firstToReleaseUs);
      releasingUs.push_back(with.releasingUs);
      bareUs.push_back(bare);
      last = with;
    }
    const double release = Median(releaseUs), bare = Median(bareUs);
    std::printf(
        "clean ZIP, %zu bytes (%zu with its header), scanned (%d responses, %d scans "
        "seen)%s\n",
        zip.size(), response.size(), zipRounds, scans, intact ? "" : "  DELIVERY NOT INTACT");
    std::printf("  %-28s %.1f ms (median)\n", "first chunk to release:", release / 1000);
    std::printf("  %-28s %.1f ms (median)\n",
                "  of which the last chunk:", Median(releasingUs) / 1000);
    std::printf("  %-28s %.1f us (median, %zu chunks held)\n",
                "  each chunk before it:", Median(last.chunkUs), last.chunkUs.size());
    std::printf("  %-28s %.1f ms (median)\n", "clamdscan alone:", bare / 1000);
    std::printf("  %-28s %.3f (target 1.1)\n", "ratio:", bare > 0 ? release / bare : 0.0);
    std::printf("  %-28s %u\n", "body bytes in the scan file:", last.scanFileBytes);
    PrintMemory("zip", last);
  }

  TerminateFilter(0);
  if (!scanParent.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(scanFolder, ignored);
  }
  return 0;
}
