/*
 * Helpers for testing a metrics endpoint: they find its address in a log, fetch a page with curl,
 * pick one sample out of the text and have promtool check the format. Each reports failure in its
 * return value: an empty string, a default reply, -1 or a description of the problem.
 */
#include "tests/host/support/stats_endpoint.h"

#include <unistd.h>

#include <cstdlib>

#include "tests/support/child_process.h"
#include "tests/support/test_files.h"

std::string StatsAddressIn(const std::string& log) {
  const std::string marker = "stats endpoint on http://";
  const size_t at = log.find(marker);
  if (at == std::string::npos) return "";
  const size_t from = at + marker.size();
  return log.substr(from, log.find('/', from) - from);
}

StatsReply GetStats(const std::string& address, const std::string& path,
                    const std::string& method) {
  CommandResult r = RunCommand({"curl", "-s", "-X", method, "-o", "-", "-w", "\n%{http_code}",
                                "--max-time", "10", "http://" + address + path},
                               {}, 15000);
  StatsReply reply;
  // curl adds a line break and the status after the body, so the last line break is the split even
  // when the body ends in one of its own.
  const size_t nl = r.out.rfind('\n');
  if (nl == std::string::npos) return reply;
  reply.iStatus = std::atoi(r.out.c_str() + nl + 1);
  reply.body = r.out.substr(0, nl);
  return reply;
}

double SampleValue(const std::string& metrics, const std::string& sample) {
  size_t at = 0;
  while ((at = metrics.find(sample + " ", at)) != std::string::npos) {
    // The name must start a line, so "up" matches neither "backup 1" nor "# HELP up". Labels
    // belong in sample.
    if (at == 0 || metrics[at - 1] == '\n') return std::atof(metrics.c_str() + at + sample.size());
    at += sample.size();
  }
  return -1;
}

std::string PromtoolPath() {
  if (const char* sz = getenv("PROMTOOL"); sz != nullptr && *sz != '\0') return sz;
  const std::string unpacked = "/var/cache/torvane/promtool/usr/bin/promtool";
  if (access(unpacked.c_str(), X_OK) == 0) return unpacked;
  CommandResult which = RunCommand({"sh", "-c", "command -v promtool"});
  if (which.exitCode == 0 && !which.out.empty()) return which.out.substr(0, which.out.find('\n'));
  return "";
}

std::string PromtoolProblems(const std::string& metrics, const std::string& scratchFile) {
  const std::string promtool = PromtoolPath();
  if (promtool.empty()) return "no promtool (scripts/install-promtool.sh unpacks it)";
  WriteWholeFile(scratchFile, metrics);
  // The paths are passed as $0 and $1, so the shell does not parse their characters; promtool
  // reads the metrics from standard input.
  CommandResult r =
      RunCommand({"sh", "-c", "\"$0\" check metrics < \"$1\"", promtool, scratchFile});
  if (r.exitCode == 0) return "";
  return "promtool exit " + std::to_string(r.exitCode) + ": " + r.out + r.err;
}
