// icap_bench: the ICAP service side by side with c-icap's virus_scan module (Debian's
// c-icap with clamd and the same signatures), and with the icapd of another build
// (ICAP_BENCH_BEFORE), in one run. Prints:
//  - at the ICAP level, with an ICAP client of its own over kept connections
//    (Preview: 1024, Allow: 204, as Squid sends them for small bodies): RESPMOD of a
//    10 KB HTML page, REQMOD of a GET, and RESPMOD of a clean 2,000,000-byte ZIP with
//    bytes of its own per request (scan engines skip files they found clean before), as
//    requests per second, median time and the service's CPU time per request;
//  - the memory of 1,024 idle ICAP connections, and what of it is left once they close;
//  - through Squid: requests per second, p99 and the CPU time of Squid and the service
//    per request of a 10 KB HTML page at 16, 256 and 1,024 clients (wrk), without ICAP,
//    with icapd + Torvane (REQMOD and RESPMOD, and RESPMOD only) and with c-icap
//    (RESPMOD only, its usual set-up), the passes of all of them taken in turn.
// Usage: icap_bench [SECONDS_PER_RUN [ZIP_REQUESTS]]   (after a build)
// Environment: ICAP_BENCH_BEFORE=DIR the checkout of another build (its build/bin and
// scripts) to compare with; BENCH_LOAD_CPUS=LIST the CPUs of the load (wrk and the
// ICAP client; start the bench itself under taskset for the services' CPUs);
// BENCH_PASSES (3), BENCH_CLIENTS ("16 256 1024"), BENCH_SQUID_SECONDS (SECONDS).
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
  double p99Ms = 0;
  double cpuUsPerRequest = 0;
  size_t requests = 0;
  size_t failures = 0;
};

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[(values.size() - 1) / 2];
}

std::string Env(const char* szName, const std::string& fallback = "") {
  const char* szValue = getenv(szName);
  return szValue != nullptr && *szValue != '\0' ? szValue : fallback;
}

// "6-9" or "6,7,8": the CPUs of the load generators.
bool ParseCpus(const std::string& text, cpu_set_t& cpus) {
  CPU_ZERO(&cpus);
  std::stringstream parts(text);
  std::string part;
  bool bAny = false;
  while (std::getline(parts, part, ',')) {
    size_t dash = part.find('-');
    int first = atoi(part.c_str());
    int last = dash == std::string::npos ? first : atoi(part.c_str() + dash + 1);
    for (int cpu = first; cpu <= last; ++cpu) {
      CPU_SET(cpu, &cpus);
      bAny = true;
    }
  }
  return bAny;
}

const std::string g_loadCpus = Env("BENCH_LOAD_CPUS");

void PinToLoadCpus() {
  cpu_set_t cpus;
  if (!g_loadCpus.empty() && ParseCpus(g_loadCpus, cpus)) sched_setaffinity(0, sizeof cpus, &cpus);
}

std::vector<std::string> LoadCommand(std::vector<std::string> argv) {
  if (g_loadCpus.empty()) return argv;
  argv.insert(argv.begin(), {"taskset", "-c", g_loadCpus});
  return argv;
}

// The processes and their children (c-icap's workers).
std::vector<pid_t> WithChildren(const std::vector<pid_t>& pids) {
  std::vector<pid_t> all = pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadWholeFile(entry.path().string() + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    if (std::find(pids.begin(), pids.end(), parent) != pids.end())
      all.push_back(static_cast<pid_t>(atoi(name.c_str())));
  }
  return all;
}

// The CPU seconds (user and system) of the processes, their children included.
double CpuSeconds(const std::vector<pid_t>& pids) {
  static const long kTicks = sysconf(_SC_CLK_TCK);
  double seconds = 0;
  for (pid_t pid : WithChildren(pids)) {
    std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int i = 0; i < 11; ++i) fields >> field;
    long user = 0;
    long system = 0;
    fields >> user >> system;
    seconds += static_cast<double>(user + system) / static_cast<double>(kTicks);
  }
  return seconds;
}

// The resident memory of a process and its children in MB.
double RssMb(pid_t pid) {
  double mb = 0;
  for (pid_t one : WithChildren({pid})) {
    std::string status = ReadWholeFile("/proc/" + std::to_string(one) + "/status");
    size_t at = status.find("VmRSS:");
    if (at != std::string::npos) mb += atof(status.c_str() + at + 6) / 1024;
  }
  return mb;
}

// Requests over kept connections until the run's time is up or every request of
// the list has been sent; answers that check does not accept count as failures.
Figures IcapLoad(uint16_t wPort, const std::vector<IcapRequest>& requests, size_t connections,
                 double seconds, bool bOnce, const std::function<bool(const IcapAnswer&)>& check,
                 const std::vector<pid_t>& servicePids = {}) {
  std::atomic<size_t> next{0};
  std::atomic<size_t> failures{0};
  std::mutex mutex;
  std::vector<double> times;
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  auto started = Clock::now();
  double cpuBefore = CpuSeconds(servicePids);
  std::vector<std::thread> threads;
  for (size_t c = 0; c < connections; ++c) {
    threads.emplace_back([&] {
      PinToLoadCpus();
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
  Figures figures{times.size() / elapsed, Median(times), 0, 0, times.size(), failures.load()};
  if (!servicePids.empty() && !times.empty())
    figures.cpuUsPerRequest = (CpuSeconds(servicePids) - cpuBefore) * 1e6 / times.size();
  return figures;
}

double WrkMs(const std::string& value) {
  double ms = atof(value.c_str());
  if (value.find("us") != std::string::npos) return ms / 1000;
  if (value.find("ms") == std::string::npos && value.find('s') != std::string::npos)
    return ms * 1000;
  return ms;
}

// wrk through a forward proxy: requests per second, median and p99 latency, and the
// CPU time per request of the processes given (and their children).
Figures WrkThrough(const std::string& proxyUrl, const std::string& target, double seconds,
                   size_t clients, const std::vector<pid_t>& pids = {}) {
  std::string lua = std::string(PROJECT_SOURCE_DIR) + "/bench/proxy/proxy.lua";
  std::ostringstream duration;
  duration << static_cast<int>(seconds) << "s";
  const size_t threads = std::min<size_t>(clients, 4);
  double cpuBefore = CpuSeconds(pids);
  CommandResult run = RunCommand(
      LoadCommand({"wrk", "-t" + std::to_string(threads), "-c" + std::to_string(clients),
                   "-d" + duration.str(), "--latency", "--timeout", "10s", "-s", lua, proxyUrl}),
      {{"BENCH_TARGET", target}}, static_cast<int>(seconds * 1000) + 60000);
  double cpu = CpuSeconds(pids) - cpuBefore;
  Figures figures;
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    if (first == "Requests/sec:") figures.rps = atof(second.c_str());
    if (first == "50%") figures.medianMs = WrkMs(second);
    if (first == "99%") figures.p99Ms = WrkMs(second);
    if (line.find("requests in") != std::string::npos) figures.requests = atol(first.c_str());
    if (first == "Non-2xx")
      figures.failures += static_cast<size_t>(atol(line.substr(line.find(':') + 1).c_str()));
    if (first == "Socket" && second == "errors:") {
      // "connect N, read N, write N, timeout N"
      std::string counts = line.substr(line.find(':') + 1);
      std::replace(counts.begin(), counts.end(), ',', ' ');
      std::istringstream pairs(counts);
      std::string what;
      size_t n = 0;
      while (pairs >> what >> n) figures.failures += n;
    }
  }
  if (run.exitCode != 0) figures.failures = SIZE_MAX;
  if (figures.requests > 0) figures.cpuUsPerRequest = cpu * 1e6 / figures.requests;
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
  printf("  %-34s %10.1f %10.2f %8zu %12.1f", szName, f.rps, f.medianMs, f.requests,
         f.cpuUsPerRequest);
  if (f.failures > 0) printf("  (%zu failed)", f.failures);
  printf("\n");
}

// Resident memory of a service, idle after a quiet moment of 5 s (it gives back what the
// busy time took); with count ICAP connections that each got an OPTIONS answer and then
// idle past the time a connection keeps its buffers; and after they closed, once the
// service had a quiet moment again. {idle, with them, after, connections answered}.
std::vector<double> IdleMemory(uint16_t wPort, pid_t pid, const std::string& szUri, size_t count) {
  IcapRequest options;
  options.szMethod = "OPTIONS";
  options.szUri = szUri;
  options.bAllow204 = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(5000));
  double before = RssMb(pid);
  std::vector<std::unique_ptr<IcapClient>> clients;
  for (size_t i = 0; i < count; ++i) {
    auto client = std::make_unique<IcapClient>(wPort);
    if (!client->Connected() || client->Exchange(options, nullptr, 2000).iStatus != 200) break;
    clients.push_back(std::move(client));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  double with = RssMb(pid);
  double answered = static_cast<double>(clients.size());
  clients.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  return {before, with, RssMb(pid), answered};
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 5;
  const size_t zipRequests = argc > 2 ? static_cast<size_t>(atol(argv[2])) : 40;
  if (seconds <= 0 || zipRequests == 0) return Fail("usage: icap_bench [SECONDS [ZIP_REQUESTS]]");
  const int passes = std::max(1, atoi(Env("BENCH_PASSES", "3").c_str()));
  const double squidSeconds = atof(Env("BENCH_SQUID_SECONDS", std::to_string(seconds)).c_str());
  std::vector<size_t> clientCounts;
  {
    std::istringstream counts(Env("BENCH_CLIENTS", "16 256 1024"));
    size_t n = 0;
    while (counts >> n) clientCounts.push_back(n);
  }
  const std::string beforeRoot = Env("ICAP_BENCH_BEFORE");
  const std::string beforeBin = beforeRoot + "/build/bin";
  if (!beforeRoot.empty() && !std::filesystem::exists(beforeBin + "/icapd"))
    return Fail("no icapd in " + beforeBin);
  // 1,024 clients through Squid, and as many connections for the idle memory.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  TempDir work;

  // The private clamd and its signatures; Torvane scans in-process with the same ones.
  std::filesystem::create_directories(work.File("clamd"));
  TestClamd clamd(work.File("clamd/"));
  if (!clamd.Ready()) return Fail("clamd did not start: " + clamd.Error());
  // A state folder for Torvane in one scan mode, Debug off (scan results are logged
  // anyway), made with the scripts and reg of a checkout; the environment that points
  // a program at its registry file.
  auto configure = [&](const std::string& folder, const std::string& mode,
                       const std::string& clamavDir, const std::string& root,
                       const std::string& bin) -> std::map<std::string, std::string> {
    CommandResult made = RunCommand({"bash", root + "/scripts/configure-state.sh", folder, mode,
                                     clamd.DatabaseDirectory(), clamavDir},
                                    {{"TORVANE_BIN", bin}});
    if (made.exitCode != 0) return {};
    std::map<std::string, std::string> env = {{"TORVANE_REGISTRY", folder + "/registry.reg"}};
    RunCommand({bin + "/reg", "add", "HKLM\\SOFTWARE\\Brindlecote\\Torvane", "/v", "Debug", "/t",
                "REG_SZ", "/d", "off", "/f"},
               env);
    return env;
  };
  const std::string state = work.File("state");
  const auto torvaneEnv = configure(state, "library", "/usr/bin/", PROJECT_SOURCE_DIR, BIN_DIR);
  if (torvaneEnv.empty()) return Fail("configure-state.sh failed");

  WebProxyProcess icapd;
  if (!icapd.Start({"--filter", TORVANE_PATH, "--signatures", clamd.DatabaseDirectory(), "--quiet"},
                   work.File("icapd.log"), torvaneEnv, ICAPD_PATH))
    return Fail("icapd did not start: " + icapd.Log());
  // Torvane in its other scan mode, one clamdscan run per scan against the same clamd.
  const auto clamdscanEnv = configure(work.File("clamdscan"), "clamdscan", clamd.ScannerDirectory(),
                                      PROJECT_SOURCE_DIR, BIN_DIR);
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
  // The other build's icapd with its own Torvane, in library mode.
  WebProxyProcess before;
  if (!beforeRoot.empty()) {
    const auto beforeEnv =
        configure(work.File("before"), "library", "/usr/bin/", beforeRoot, beforeBin);
    if (beforeEnv.empty()) return Fail("the other build's configure-state.sh failed");
    if (!before.Start({"--filter", beforeBin + "/Torvane.so", "--signatures",
                       clamd.DatabaseDirectory(), "--quiet"},
                      work.File("before.log"), beforeEnv, beforeBin + "/icapd"))
      return Fail("the other build's icapd did not start: " + before.Log());
    if (!WaitForText(work.File("before/Torvane.log"), "WorkingThread: ClamAV engine loading in",
                     60))
      return Fail("the other build's Torvane did not load its engine");
  }
  ChildProcess cicap;
  uint16_t wCicapPort = 0;
  if (!StartCicap(cicap, work.File("c-icap"), work.File("clamd/clamd.sock"), wCicapPort))
    return Fail("c-icap did not start: " + ReadWholeFile(work.File("c-icap/stderr.log")));

  struct Service {
    std::string name;
    uint16_t wPort;
    pid_t pid;
    std::string szUri;
    std::string szQuery;  // after each URL
  };
  std::vector<Service> services = {
      {"icapd + Torvane (library mode)", icapd.Port(), icapd.Child().Pid(),
       "icap://127.0.0.1/torvane", ""},
      {"icapd + Torvane (clamdscan mode)", icapdClamdscan.Port(), icapdClamdscan.Child().Pid(),
       "icap://127.0.0.1/torvane", ""},
      {"icapd + the tests' filter holding", holding.Port(), holding.Child().Pid(),
       "icap://127.0.0.1/torvane", "?mode=hold"},
  };
  if (!beforeRoot.empty())
    services.push_back({"icapd + Torvane, other build", before.Port(), before.Child().Pid(),
                        "icap://127.0.0.1/torvane", ""});
  services.push_back(
      {"c-icap virus_scan + clamd", wCicapPort, cicap.Pid(), "icap://127.0.0.1/avscan", ""});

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
  auto reqmod = [](const std::string& uri, const std::string& url) {
    IcapRequest request;
    request.szUri = uri;
    request.szMethod = "REQMOD";
    request.reqHead = HttpRequestHead(url);
    request.preview = 0;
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

  printf("\nAt the ICAP level (Preview: 1024, Allow: 204, kept connections); CPU: the\n");
  printf("service's user and system time per request\n");
  printf("  %-34s %10s %10s %8s %12s\n", "", "req/s", "median ms", "requests", "CPU us/req");
  std::vector<Figures> zipOne;
  for (const Service& s : services) {
    std::vector<IcapRequest> html = {
        respmod(s.szUri, "http://origin/page.html" + s.szQuery, "text/html", page)};
    std::vector<IcapRequest> get = {reqmod(s.szUri, "http://origin/page.html" + s.szQuery)};
    IcapLoad(s.wPort, html, 4, 1, false, passed);  // warm-up
    Figures h = IcapLoad(s.wPort, html, 16, seconds, false, passed, {s.pid});
    Figures g = IcapLoad(s.wPort, get, 16, seconds, false, passed, {s.pid});
    auto zipRequestsFor = [&](const std::string& prefix) {
      std::vector<IcapRequest> zip;
      std::vector<std::string> zips = freshZips();
      for (size_t i = 0; i < zips.size(); ++i)
        zip.push_back(respmod(s.szUri,
                              "http://origin/" + prefix + std::to_string(i) + ".zip" + s.szQuery,
                              "application/zip", zips[i]));
      return zip;
    };
    Figures z1 = IcapLoad(s.wPort, zipRequestsFor("a"), 1, 0, true, passed, {s.pid});
    std::vector<IcapRequest> zip = zipRequestsFor("b");
    Figures z4 = IcapLoad(s.wPort, zip, 4, 0, true, passed, {s.pid});
    printf("%s\n", s.name.c_str());
    PrintRow("RESPMOD 10 KB HTML, 16 connections", h);
    PrintRow("REQMOD GET, 16 connections", g);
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

  printf("\nResident memory with 1,024 idle ICAP connections (each answered OPTIONS, then\n");
  printf("idle 2.5 s), and once they have closed (3 s later)\n");
  printf("  %-34s %10s %12s %12s %12s\n", "", "idle MB", "with MB", "above, MB", "closed MB");
  std::vector<Service> idle = {
      {"icapd, no filter", bare.Port(), bare.Child().Pid(), "icap://127.0.0.1/torvane", ""}};
  for (const Service& s : services) {
    if (s.name.find("clamdscan") == std::string::npos &&
        s.name.find("holding") == std::string::npos)
      idle.push_back(s);
  }
  for (const Service& s : idle) {
    std::vector<double> mb = IdleMemory(s.wPort, s.pid, s.szUri, 1024);
    printf("  %-34s %10.1f %12.1f %12.1f %12.1f", s.name.c_str(), mb[0], mb[1], mb[1] - mb[0],
           mb[2]);
    if (mb[3] < 1024) printf("  (only %.0f connections were answered)", mb[3]);
    printf("\n");
  }

  // Through Squid: nginx serves the page.
  std::filesystem::create_directories(work.File("www"));
  WriteWholeFile(work.File("www/page.html"), page);
  WriteWholeFile(work.File("www/eicar.zip"), DeflatedZip("eicar.com", EicarBytes()));
  NginxOrigin nginx;
  nginx.ForLoad();
  if (!nginx.Start(work.File("www"), work.File("nginx"))) return Fail("nginx did not start");
  struct Run {
    std::string name;
    std::string icapUrl;
    bool bRespmodOnly;
    pid_t servicePid;  // 0: none
    bool bRefuses;     // adaptation refuses the EICAR ZIP
  };
  auto url = [](uint16_t wPort, const char* szService) {
    return "icap://127.0.0.1:" + std::to_string(wPort) + szService;
  };
  std::vector<Run> runs = {
      {"Squid without ICAP", "none", false, 0, false},
      {"Squid + icapd + Torvane", url(icapd.Port(), "/torvane"), false, icapd.Child().Pid(), true},
      {"Squid + icapd + Torvane, RESPMOD", url(icapd.Port(), "/torvane"), true, icapd.Child().Pid(),
       true},
  };
  if (!beforeRoot.empty()) {
    runs.push_back({"Squid + other icapd + Torvane", url(before.Port(), "/torvane"), false,
                    before.Child().Pid(), true});
    runs.push_back({"Squid + other icapd + T., RESPMOD", url(before.Port(), "/torvane"), true,
                    before.Child().Pid(), true});
  }
  runs.push_back(
      {"Squid + icapd, no filter", url(bare.Port(), "/torvane"), false, bare.Child().Pid(), false});
  runs.push_back(
      {"Squid + c-icap virus_scan, RESPMOD", url(wCicapPort, "/avscan"), true, cicap.Pid(), true});
  std::vector<std::unique_ptr<SquidProcess>> squids;
  for (size_t i = 0; i < runs.size(); ++i) {
    auto squid = std::make_unique<SquidProcess>();
    std::map<std::string, std::string> env;
    if (runs[i].bRespmodOnly) env["SQUID_ICAP_RESPMOD_ONLY"] = "1";
    if (!squid->Start(work.File("squid-" + std::to_string(i)), runs[i].icapUrl, env))
      return Fail("Squid did not start: " + squid->CacheLog());
    // Adaptation is on where it should be: the infected ZIP is refused.
    CurlResult check = CurlThrough(squid->ProxyUrl(), {nginx.Url("/eicar.zip")});
    if (check.iStatus != (runs[i].bRefuses ? 403 : 200))
      return Fail(runs[i].name + ": eicar.zip answered " + std::to_string(check.iStatus));
    WrkThrough(squid->ProxyUrl(), nginx.Url("/page.html"), 1, 16);  // warm-up
    squids.push_back(std::move(squid));
  }
  printf("\nThrough Squid 5.7: 10 KB HTML page (wrk -t4), %.0f s per pass, %d passes taken in\n",
         squidSeconds, passes);
  printf("turn; requests/s as min/median/max, the rest medians; CPU: Squid's and the\n");
  printf("service's user and system time per request\n");
  printf("  %-36s %7s %22s %9s %11s %11s\n", "", "clients", "requests/s", "p99 ms", "Squid us",
         "service us");
  std::map<std::pair<std::string, size_t>, double> medians;
  for (size_t clients : clientCounts) {
    std::vector<std::vector<Figures>> figures(runs.size());
    for (int pass = 0; pass < passes; ++pass) {
      for (size_t i = 0; i < runs.size(); ++i) {
        std::vector<pid_t> squidPid = {squids[i]->Pid()};
        std::vector<pid_t> servicePid;
        if (runs[i].servicePid != 0) servicePid.push_back(runs[i].servicePid);
        double serviceBefore = CpuSeconds(servicePid);
        Figures f = WrkThrough(squids[i]->ProxyUrl(), nginx.Url("/page.html"), squidSeconds,
                               clients, squidPid);
        double serviceCpu = CpuSeconds(servicePid) - serviceBefore;
        // medianMs carries the service's CPU per request here.
        f.medianMs = f.requests > 0 ? serviceCpu * 1e6 / f.requests : 0;
        figures[i].push_back(f);
      }
    }
    for (size_t i = 0; i < runs.size(); ++i) {
      std::vector<double> rps, p99, squidCpu, serviceCpu;
      size_t failures = 0;
      for (const Figures& f : figures[i]) {
        rps.push_back(f.rps);
        p99.push_back(f.p99Ms);
        squidCpu.push_back(f.cpuUsPerRequest);
        serviceCpu.push_back(f.medianMs);
        failures += f.failures == SIZE_MAX ? 1 : f.failures;
      }
      std::vector<double> sorted = rps;
      std::sort(sorted.begin(), sorted.end());
      medians[{runs[i].name, clients}] = Median(rps);
      char szSpread[64];
      snprintf(szSpread, sizeof szSpread, "%.0f/%.0f/%.0f", sorted.front(), Median(rps),
               sorted.back());
      printf("  %-36s %7zu %22s %9.2f %11.1f %11.1f", runs[i].name.c_str(), clients, szSpread,
             Median(p99), Median(squidCpu), Median(serviceCpu));
      if (failures > 0) printf("  (%zu errors)", failures);
      printf("\n");
    }
    fflush(stdout);
  }
  printf("\nRatios of median requests/s through Squid\n");
  auto ratio = [&](const std::string& a, const std::string& b, size_t clients) {
    double x = medians[{a, clients}];
    double y = medians[{b, clients}];
    return y > 0 ? x / y : 0;
  };
  const std::string cicapRun = "Squid + c-icap virus_scan, RESPMOD";
  for (size_t clients : clientCounts) {
    printf(
        "  %5zu clients: icapd + Torvane / c-icap %.2f (target 1.0), RESPMOD only %.2f "
        "(target 1.2)",
        clients, ratio("Squid + icapd + Torvane", cicapRun, clients),
        ratio("Squid + icapd + Torvane, RESPMOD", cicapRun, clients));
    if (!beforeRoot.empty())
      printf("; other build %.2f, RESPMOD only %.2f",
             ratio("Squid + other icapd + Torvane", cicapRun, clients),
             ratio("Squid + other icapd + T., RESPMOD", cicapRun, clients));
    printf("; of Squid alone %.2f\n",
           ratio("Squid + icapd + Torvane", "Squid without ICAP", clients));
  }
  for (auto& squid : squids) squid->Stop();
  cicap.Signal(SIGTERM);
  cicap.Wait(10000);
  // What each icapd of this build counted over the whole run (its log's last lines).
  printf("\nWhat the icapd of this build counted over the run\n");
  const std::pair<const char*, WebProxyProcess*> counted[] = {
      {"icapd + Torvane (library mode)", &icapd},
      {"icapd + Torvane (clamdscan mode)", &icapdClamdscan},
      {"icapd + the tests' filter holding", &holding},
      {"icapd, no filter", &bare}};
  for (const auto& [szName, pProcess] : counted) {
    pProcess->Stop();
    const std::string log = pProcess->Log();
    const size_t at = log.rfind("counted ");
    printf("  %s:\n    %s\n", szName,
           at == std::string::npos ? "-" : log.substr(at + 8, log.find('\n', at) - at - 8).c_str());
  }
  if (!beforeRoot.empty()) before.Stop();
  return 0;
}
