/*
 * Starts a proxy program on a port of its own choice, learns that port from its log, and runs curl
 * through a proxy URL to gather the results. Port and ProxyUrl are useful only after Start has
 * succeeded, because the port is unknown until the log names it. CurlThrough does not depend on
 * the class and takes the URL as given.
 */
#include "tests/host/support/webproxy_process.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "tests/support/filter_fixture.h"

bool WebProxyProcess::Start(const std::vector<std::string>& args, const std::string& logPath,
                            const std::map<std::string, std::string>& env,
                            const std::string& program) {
  szLogPath_ = logPath;
  std::vector<std::string> argv = {program, "--listen", "127.0.0.1:0"};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!child_.Start(argv, env, "/dev/null", logPath)) return false;
  static const std::string kMarker = "listening on 127.0.0.1:";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string log = Log();
    size_t at = log.find(kMarker);
    if (at != std::string::npos) {
      wPort_ = static_cast<uint16_t>(atoi(log.c_str() + at + kMarker.size()));
      return wPort_ != 0;
    }
    // A program that exits without naming its port ends the wait at once instead of after 20
    // seconds.
    if (!child_.Running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string WebProxyProcess::Log() const { return ReadWholeFile(szLogPath_); }

int WebProxyProcess::Stop(int timeoutMs) {
  child_.Signal(SIGTERM);
  return child_.Wait(timeoutMs);
}

CurlResult CurlThrough(const std::string& proxyUrl, const std::vector<std::string>& urls,
                       const std::vector<std::string>& extra) {
  TempDir dir;
  std::vector<std::string> argv = {
      "curl", "-sS", "--max-time", "60", "-x", proxyUrl, "-w", "%{http_code} %{num_connects}\\n"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  for (size_t i = 0; i < urls.size(); ++i) {
    // Each URL gets an output file of its own, which keeps the bodies out of the -w lines on
    // standard output.
    argv.push_back("-o");
    argv.push_back(dir.File("body" + std::to_string(i)));
    argv.push_back(urls[i]);
  }
  CommandResult run = RunCommand(argv, {{"http_proxy", ""}, {"no_proxy", ""}}, 90000);
  CurlResult result;
  result.iExit = run.exitCode;
  result.err = run.err;
  std::istringstream lines(run.out);
  int status = 0;
  int connects = 0;
  // There is one line per transfer: "200 1" and then "404 0" give iStatus 404, the last one, and
  // iConnects 1, the sum.
  while (lines >> status >> connects) {
    result.iStatus = status;
    result.iConnects += connects;
  }
  for (size_t i = 0; i < urls.size(); ++i)
    result.body += ReadWholeFile(dir.File("body" + std::to_string(i)));
  return result;
}
