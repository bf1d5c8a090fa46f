/*
 * Sets up the services that run beside the front door and checks their options. Listen only takes
 * the stats address; Start then builds the monitor on the first loop and, if Listen made a
 * listener, has the monitor answer its requests, so Listen must come first. The check functions
 * return nothing and report through HostCheck, trying an address by really listening on it.
 */
#include "host/net/host_service.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "host/common/host_log.h"
#include "host/net/listen_socket.h"

bool HostService::SetUpLog(const ServiceOptions& options, std::string& szError) {
  // The journal option turns the prefixes on even when a log file is named. With neither option
  // the setting stays as it was.
  if (options.bJournal) SetHostLogPriorities(true);
  if (options.szLogFile.empty()) return true;
  // A file is no journal stream, whatever JOURNAL_STREAM says.
  if (!options.bJournal) SetHostLogPriorities(false);
  return SetHostLogFile(options.szLogFile, szError);
}

bool HostService::Listen(std::string& szError) {
  // pStats_ stays null here, which Start takes as no endpoint.
  if (!options_.bStats) return true;
  pStats_ = std::make_unique<StatsListener>(options_.szStatsHost, options_.wStatsPort,
                                            options_.statsAllowed);
  if (!pStats_->Listen(szError)) {
    szError = "stats endpoint: " + szError;
    return false;
  }
  return true;
}

void HostService::Start(EventLoops& loops, const std::vector<FilterModule>& filters,
                        Counters& counters, int hangUpFd) {
  pMonitor_ = std::make_unique<ServiceMonitor>(filters, counters, hangUpFd);
  pMonitor_->Start(loops.At(0));
  if (pStats_) {
    // The handler holds a bare pointer, so it must not be called once pMonitor_ is gone.
    ServiceMonitor* pMonitor = pMonitor_.get();
    pStats_->Start(loops.At(0),
                   [pMonitor](std::string_view path) { return pMonitor->Answer(path); });
    HostLog("stats endpoint on http://%s/metrics and /healthz", pStats_->BoundAddress().c_str());
  }
}

void CheckListenAddress(const std::string& szOption, const std::string& szHost, uint16_t wPort,
                        HostCheck& check) {
  std::string szBound;
  std::string szError;
  // A backlog of 1 and no extra flags are enough, as the socket is closed at once. A running
  // instance that holds the port makes this fail as in use.
  const int fd = ListenOn(szHost, wPort, 1, 0, szBound, szError);
  if (fd < 0) {
    check.Problem(szOption + ": " + szError);
    return;
  }
  close(fd);
  if (!IsLoopbackHost(szHost))
    check.Value(szOption + " reachable",
                "from other machines; served: the clients of the allow list");
}

std::string RangesText(const std::vector<AddressRange>& ranges) {
  if (ranges.empty()) return "loopback only";
  std::string text;
  for (const AddressRange& range : ranges) {
    char sz[INET6_ADDRSTRLEN];
    // For IPv4 inet_ntop reads just the first four of the range's bytes, and the buffer's IPv6
    // size holds either form.
    inet_ntop(range.bIpv6 ? AF_INET6 : AF_INET, range.bytes.data(), sz, sizeof sz);
    if (!text.empty()) text += ", ";
    text += std::string(sz) + "/" + std::to_string(range.uPrefix);
  }
  return text;
}

void CheckServiceOptions(const ServiceOptions& options, HostCheck& check) {
  if (options.bStats) {
    // Only an IPv6 literal has a colon in it; the brackets keep its colons apart from the port's:
    // "::1" with 9100 gives "[::1]:9100".
    const bool bV6 = options.szStatsHost.find(':') != std::string::npos;
    check.Value("stats-listen", (bV6 ? "[" + options.szStatsHost + "]" : options.szStatsHost) +
                                    ":" + std::to_string(options.wStatsPort));
    check.Value("stats-allow", RangesText(options.statsAllowed));
    CheckListenAddress("stats-listen", options.szStatsHost, options.wStatsPort, check);
  } else {
    check.Value("stats-listen", "off");
  }
  if (options.szLogFile.empty()) {
    check.Value("log", "standard error");
  } else {
    check.Value("log-file", options.szLogFile);
    std::error_code ec;
    // A bare name such as "host.log" has an empty parent path and means the current directory.
    const std::filesystem::path folder =
        std::filesystem::path(options.szLogFile).parent_path().empty()
            ? std::filesystem::path(".")
            : std::filesystem::path(options.szLogFile).parent_path();
    // An existing file must itself be writable; a missing one needs a folder where it can be
    // created. Nothing is created by the check.
    if (access(options.szLogFile.c_str(), F_OK) == 0 ? access(options.szLogFile.c_str(), W_OK) != 0
                                                     : access(folder.c_str(), W_OK | X_OK) != 0)
      check.Problem("log-file: " + options.szLogFile + " cannot be written");
  }
}
