// icap_bench: the ICAP service side by side with c-icap's virus_scan module (Debian's
// c-icap with clamd and the same signatures), in one run. Prints:
//  - at the ICAP level, with an ICAP client of its own over kept connections
//    (Preview: 1024, Allow: 204, as Squid sends them for small bodies): RESPMOD of a
//    10 KB HTML page, and of a clean 2,000,000-byte ZIP with bytes of its own per
//    request (scan engines skip files they found clean before), as requests per
//    second and median time;
//  - through Squid: requests per second and median time of a 10 KB HTML page with
//    16 clients (wrk) without ICAP, with icapd and with c-icap.
// Usage: icap_bench [SECONDS_PER_RUN [ZIP_REQUESTS]]   (after a build)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/icap/icap_client.h"
#include "tests/host/icap/squid_process.h"
#include "tests/host/support/nginx_origin.h"
#include "tests/host/support/raw_client.h"
#include "tests/host/support/test_origin.h"
#include "tests/host/support/webproxy_process.h"
#include "tests/support/child_process.h"
#include "tests/support/test_clamd.h"
#include "tests/support/test_content.h"
#include "tests/support/test_files.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double rps = 0;
  double medianMs = 0;
  size_t requests = 0;
  size_t failures = 0;
};

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[(values.size() - 1) / 2];
}

// Requests over kept connections until the run's time is up or every request of
// the list has been sent; answers that check does not accept count as failures.
Figures IcapLoad(uint16_t wPort, const std::vector<IcapRequest>& requests, size_t connections,
                 double seconds, bool bOnce, const std::function<bool(const IcapAnswer&)>& check) {
  std::atomic<size_t> next{0};
  std::atomic<size_t> failures{0};
  std::mutex mutex;
  std::vector<double> times;
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  auto started = Clock::now();
  std::vector<std::thread> threads;
  for (size_t c = 0; c < connections; ++c) {
    threads.emplace_back([&] {
      auto client = std::make_unique<IcapClient>(wPort);
      std::vector<double> mine;
      for (;;) {
        size_t i = next++;
        if (bOnce ? i >= requests.size() : Clock::now() >= deadline) break;
        auto t0 = Clock::now();
        IcapAnswer answer = client->Exchange(requests[i % requests.size()], nullptr, 60000);
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!check(answer)) {
          ++failures;
          if (answer.iStatus == 0) client = std::make_unique<IcapClient>(wPort);
        }
      }
      std::lock_guard<std::mutex> lock(mutex);
      times.insert(times.end(), mine.begin(), mine.end());
    });
  }
  for (std::thread& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  return {times.size() / elapsed, Median(times), times.size(), failures.load()};
}

// wrk's requests per second and median latency through a forward proxy.
Figures WrkThrough(const std::string& proxyUrl, const std::string& target, double seconds) {
  std::string lua = std::string(PROJECT_SOURCE_DIR) + "/bench/proxy/proxy.lua";
  std::ostringstream duration;
  duration << static_cast<int>(seconds) << "s";
  CommandResult run =
      RunCommand({"wrk", "-t4", "-c16", "-d" + duration.str(), "--latency", "-s", lua, proxyUrl},
                 {{"BENCH_TARGET", target}}, static_cast<int>(seconds * 1000) + 60000);
  Figures figures;
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    if (first == "Requests/sec:") figures.rps = atof(second.c_str());
    if (first == "50%") {
      double value = atof(second.c_str());
      if (second.find("us") != std::string::npos)
        value /= 1000;
      else if (second.find("ms") == std::string::npos && second.find('s') != std::string::npos)
        value *= 1000;
      figures.medianMs = value;
    }
    if (first == "Non-2xx")
      figures.failures = static_cast<size_t>(atol(line.substr(line.find(':') + 1).c_str()));
  }
  if (run.exitCode != 0) figures.failures = SIZE_MAX;
  return figures;
}

bool WaitForText(const std::string& path, const std::string& text, int seconds) {
  auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < deadline) {
    if (ReadWholeFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool WaitForPort(uint16_t wPort, ChildProcess& child) {
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline && child.Running()) {
    if (RawClient(wPort).Connected()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int Fail(const std::string& what) {
  fprintf(stderr, "icap_bench: %s\n", what.c_str());
  return 1;
}

// c-icap in the foreground with the virus_scan service on clamd (its clamd_mod).
bool StartCicap(ChildProcess& child, const std::string& folder, const std::string& clamdSocket,
                uint16_t& wPort) {
  std::filesystem::create_directories(folder + "/tmp");
  int fd = ListenOnLoopback(wPort);
  if (fd < 0) return false;
  close(fd);
  std::string conf = "PidFile " + folder + "/c-icap.pid\nCommandsSocket " + folder +
                     "/c-icap.ctl\nPort 127.0.0.1:" + std::to_string(wPort) + "\nTmpDir " + folder +
                     "/tmp\nServerLog " + folder + "/server.log\nAccessLog " + folder +
                     "/access.log\n"
                     "ModulesDir /usr/lib/x86_64-linux-gnu/c_icap\n"
                     "ServicesDir /usr/lib/x86_64-linux-gnu/c_icap\n"
                     "TemplateDir /usr/share/c_icap/templates/\n"
                     "TemplateDefaultLanguage en\n"
                     "LoadMagicFile /etc/c-icap/c-icap.magic\n"
                     "Timeout 300\nMaxKeepAliveRequests 0\nKeepAliveTimeout 600\n"
                     "StartServers 2\nMaxServers 4\nMinSpareThreads 32\nMaxSpareThreads 64\n"
                     "ThreadsPerChild 64\nMaxRequestsPerChild 0\nDebugLevel 0\n"
                     "Module common clamd_mod.so\n"
                     "clamd_mod.ClamdSocket " +
                     clamdSocket +
                     "\nService antivirus_module virus_scan.so\n"
                     "ServiceAlias avscan virus_scan?allow204=on&sizelimit=off&mode=simple\n"
                     "virus_scan.ScanFileTypes TEXT DATA EXECUTABLE ARCHIVE GIF JPEG MSOFFICE\n"
                     "virus_scan.SendPercentData 0\n"
                     "virus_scan.MaxObjectSize 5M\n";
  WriteWholeFile(folder + "/c-icap.conf", conf);
  return child.Start({"/usr/bin/c-icap", "-N", "-f", folder + "/c-icap.conf"}, {},
                     folder + "/stdout.log", folder + "/stderr.log") &&
         WaitForPort(wPort, child);
}

void PrintRow(const char* szName, const Figures& f) {
  printf("  %-34s %10.1f %10.2f %8zu", szName, f.rps, f.medianMs, f.requests);
  if (f.failures > 0) printf("  (%zu failed)", f.failures);
  printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 5;
  const size_t zipRequests = argc > 2 ? static_cast<size_t>(atol(argv[2])) : 40;
  if (seconds <= 0 || zipRequests == 0) return Fail("usage: icap_bench [SECONDS [ZIP_REQUESTS]]");
  TempDir work;

  // The private clamd and its signatures; Torvane scans in-process with the same ones.
  std::filesystem::create_directories(work.File("clamd"));
  TestClamd clamd(work.File("clamd/"));
  if (!clamd.Ready()) return Fail("clamd did not start: " + clamd.Error());
  // A state folder for Torvane in one scan mode, Debug off (scan results are logged
  // anyway); the environment that points a program at its registry file.
  auto configure = [&](const std::string& folder, const std::string& mode,
                       const std::string& clamavDir) -> std::map<std::string, std::string> {
    CommandResult made =
        RunCommand({"bash", std::string(PROJECT_SOURCE_DIR) + "/scripts/configure-state.sh", folder,
                    mode, clamd.DatabaseDirectory(), clamavDir},
                   {{"TORVANE_BIN", BIN_DIR}});
    if (made.exitCode != 0) return {};
    std::map<std::string, std::string> env = {{"TORVANE_REGISTRY", folder + "/registry.reg"}};
    RunCommand({std::string(BIN_DIR) + "/reg", "add", "HKLM\\SOFTWARE\\Brindlecote\\Torvane", "/v",
                "Debug", "/t", "REG_SZ", "/d", "off", "/f"},
               env);
    return env;
  };
  const std::string state = work.File("state");
  const auto torvaneEnv = configure(state, "library", "/usr/bin/");
  if (torvaneEnv.empty()) return Fail("configure-state.sh failed");

  WebProxyProcess icapd;
  if (!icapd.Start({"--filter", TORVANE_PATH, "--signatures", clamd.DatabaseDirectory(), "--quiet"},
                   work.File("icapd.log"), torvaneEnv, ICAPD_PATH))
    return Fail("icapd did not start: " + icapd.Log());
  // Torvane in its other scan mode, one clamdscan run per scan against the same clamd.
  const auto clamdscanEnv =
      configure(work.File("clamdscan"), "clamdscan", clamd.ScannerDirectory());
  if (clamdscanEnv.empty()) return Fail("configure-state.sh failed");
  WebProxyProcess icapdClamdscan;
  if (!icapdClamdscan.Start(
          {"--filter", TORVANE_PATH, "--signatures", clamd.DatabaseDirectory(), "--quiet"},
          work.File("icapd-clamdscan.log"), clamdscanEnv, ICAPD_PATH))
    return Fail("icapd did not start: " + icapdClamdscan.Log());
  // The host's own cost: icapd with the tests' filter, which holds each response
  // whole and writes it back at its end ("mode=hold"), scanning nothing; and icapd
  // with no filter at all, for what Squid's ICAP side costs on its own.
  WebProxyProcess holding;
  if (!holding.Start({"--filter", TEST_FILTER_PATH, "--quiet"}, work.File("holding.log"), {},
                     ICAPD_PATH))
    return Fail("icapd did not start: " + holding.Log());
  WebProxyProcess bare;
  if (!bare.Start({"--quiet"}, work.File("bare.log"),
                  {{"TORVANE_REGISTRY", work.File("empty.reg")}}, ICAPD_PATH))
    return Fail("icapd did not start: " + bare.Log());
  if (!WaitForText(state + "/Torvane.log", "WorkingThread: ClamAV engine loading in", 60))
    return Fail("Torvane's engine did not load");
  ChildProcess cicap;
  uint16_t wCicapPort = 0;
  if (!StartCicap(cicap, work.File("c-icap"), work.File("clamd/clamd.sock"), wCicapPort))
    return Fail("c-icap did not start: " + ReadWholeFile(work.File("c-icap/stderr.log")));

  struct Service {
    const char* szName;
    uint16_t wPort;
    std::string szUri;
    std::string szQuery;  // after each URL
  };
  const Service services[] = {
      {"icapd + Torvane (library mode)", icapd.Port(), "icap://127.0.0.1/torvane", ""},
      {"icapd + Torvane (clamdscan mode)", icapdClamdscan.Port(), "icap://127.0.0.1/torvane", ""},
      {"icapd + the tests' filter holding", holding.Port(), "icap://127.0.0.1/torvane",
       "?mode=hold"},
      {"c-icap virus_scan + clamd", wCicapPort, "icap://127.0.0.1/avscan", ""},
  };

  // The requests: one HTML page, and ZIPs of their own.
  const std::string page = HtmlPage(10240);
  auto respmod = [](const std::string& uri, const std::string& url, const std::string& type,
                    const std::string& body) {
    IcapRequest request;
    request.szUri = uri;
    request.reqHead = HttpRequestHead(url);
    request.resHead = HttpResponseHead("200 OK", type, body.size());
    request.body = body;
    request.preview = 1024;
    request.cbChunk = 64 * 1024;
    return request;
  };
  // ZIPs of their own for every run: the engines (clamd serves two of the services)
  // remember the digests of clean files.
  uint32_t seed = 1000;
  auto freshZips = [&] {
    std::vector<std::string> zips;
    for (size_t i = 0; i < zipRequests; ++i) zips.push_back(CleanZipOfSize(2000000, seed++));
    return zips;
  };
  auto passed = [](const IcapAnswer& a) { return a.iStatus == 204 || a.iStatus == 200; };

  printf("\nAt the ICAP level (RESPMOD, Preview: 1024, Allow: 204, kept connections)\n");
  printf("  %-34s %10s %10s %8s\n", "", "req/s", "median ms", "requests");
  std::vector<Figures> zipOne;
  for (const Service& s : services) {
    std::vector<IcapRequest> html = {
        respmod(s.szUri, "http://origin/page.html" + s.szQuery, "text/html", page)};
    IcapLoad(s.wPort, html, 4, 1, false, passed);  // warm-up
    Figures h = IcapLoad(s.wPort, html, 16, seconds, false, passed);
    auto zipRequestsFor = [&](const std::string& prefix) {
      std::vector<IcapRequest> zip;
      std::vector<std::string> zips = freshZips();
      for (size_t i = 0; i < zips.size(); ++i)
        zip.push_back(respmod(s.szUri,
                              "http://origin/" + prefix + std::to_string(i) + ".zip" + s.szQuery,
                              "application/zip", zips[i]));
      return zip;
    };
    Figures z1 = IcapLoad(s.wPort, zipRequestsFor("a"), 1, 0, true, passed);
    std::vector<IcapRequest> zip = zipRequestsFor("b");
    Figures z4 = IcapLoad(s.wPort, zip, 4, 0, true, passed);
    printf("%s\n", s.szName);
    PrintRow("10 KB HTML, 16 connections", h);
    PrintRow("2,000,000-byte ZIP, 1 connection", z1);
    PrintRow("2,000,000-byte ZIP, 4 connections", z4);
    zipOne.push_back(z1);
  }
  // The engine alone on ZIPs like them, with the filter's settings: what a scan costs.
  std::vector<std::string> scanArgs = {std::string(BIN_DIR) + "/bench_scan_time",
                                       clamd.DatabaseDirectory(), work.File("alone/tmp"),
                                       work.File("alone/scan")};
  std::filesystem::create_directories(work.File("alone/tmp"));
  std::filesystem::create_directories(work.File("alone/scan"));
  std::filesystem::create_directories(work.File("alone/zips"));
  std::vector<std::string> zips = freshZips();
  for (size_t i = 0; i < zips.size(); ++i) {
    std::string path = work.File("alone/zips/" + std::to_string(i) + ".zip");
    WriteWholeFile(path, zips[i]);
    scanArgs.push_back(path);
  }
  CommandResult alone = RunCommand(scanArgs, {}, 600000);
  printf("cl_scanfile alone on ZIPs like them (the filter's engine settings): median %s ms\n",
         alone.exitCode == 0 ? alone.out.substr(0, alone.out.find_first_of(" \n")).c_str() : "-");
  // The comparison the service is measured by: the library mode against c-icap.
  const double cicapZipMs = zipOne.back().medianMs;
  if (zipOne[0].medianMs > 0)
    printf(
        "ZIP, one at a time: icapd + Torvane (library mode) %.2f times as fast as c-icap "
        "(median time; target 2)\n",
        cicapZipMs / zipOne[0].medianMs);

  // Through Squid: nginx serves the page.
  std::filesystem::create_directories(work.File("www"));
  WriteWholeFile(work.File("www/page.html"), page);
  WriteWholeFile(work.File("www/eicar.zip"), DeflatedZip("eicar.com", EicarBytes()));
  NginxOrigin nginx;
  if (!nginx.Start(work.File("www"), work.File("nginx"))) return Fail("nginx did not start");
  struct Run {
    const char* szName;
    std::string icapUrl;
  };
  const Run runs[] = {
      {"Squid without ICAP", "none"},
      {"Squid + icapd + Torvane", "icap://127.0.0.1:" + std::to_string(icapd.Port()) + "/torvane"},
      {"Squid + icapd, no filter", "icap://127.0.0.1:" + std::to_string(bare.Port()) + "/torvane"},
      {"Squid + c-icap virus_scan", "icap://127.0.0.1:" + std::to_string(wCicapPort) + "/avscan"},
  };
  printf("\nThrough Squid 5.7: 10 KB HTML page, 16 clients (wrk -t4 -c16), %.0f s each\n", seconds);
  printf("  %-34s %10s %10s\n", "", "req/s", "median ms");
  std::vector<Figures> squidFigures;
  for (const Run& run : runs) {
    SquidProcess squid;
    std::string folder = work.File(std::string("squid-") + std::to_string(&run - runs));
    if (!squid.Start(folder, run.icapUrl)) return Fail("Squid did not start: " + squid.CacheLog());
    // Adaptation is on where it should be: the infected ZIP is refused.
    CurlResult check = CurlThrough(squid.ProxyUrl(), {nginx.Url("/eicar.zip")});
    int expected = run.icapUrl == "none" || &run == &runs[2] ? 200 : 403;
    if (check.iStatus != expected)
      return Fail(std::string(run.szName) + ": eicar.zip answered " +
                  std::to_string(check.iStatus));
    WrkThrough(squid.ProxyUrl(), nginx.Url("/page.html"), 1);  // warm-up
    Figures f = WrkThrough(squid.ProxyUrl(), nginx.Url("/page.html"), seconds);
    printf("  %-34s %10.1f %10.2f", run.szName, f.rps, f.medianMs);
    if (f.failures > 0) printf("  (%zu errors)", f.failures);
    printf("\n");
    squidFigures.push_back(f);
    squid.Stop();
  }
  if (squidFigures[0].rps > 0)
    printf(
        "  of Squid alone: with icapd + Torvane %.2f (target 0.8), with icapd and no filter "
        "%.2f, with c-icap %.2f\n",
        squidFigures[1].rps / squidFigures[0].rps, squidFigures[2].rps / squidFigures[0].rps,
        squidFigures[3].rps / squidFigures[0].rps);
  cicap.Signal(SIGTERM);
  cicap.Wait(10000);
  icapd.Stop();
  icapdClamdscan.Stop();
  holding.Stop();
  bare.Stop();
  return 0;
}
