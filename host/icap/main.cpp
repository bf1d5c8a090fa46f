// icapd: an ICAP/1.0 service in the foreground that hosts ISAPI web filter modules
// for ICAP clients such as Squid, and logs its own events to standard error.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/common/filter_list.h"
#include "host/common/host_log.h"
#include "host/common/service_ready.h"
#include "host/common/stop_signals.h"
#include "host/icap/icap_options.h"
#include "host/icap/icap_server.h"
#include "host/icap/signature_tag.h"

namespace {

std::string ProgramDir() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : self.parent_path().string();
}

// The Service field: this program and the filters it hosts, each by its
// description or, without one, by its file name.
std::string ServiceText(const std::vector<FilterModule>& filters) {
  std::string text = "icapd/" ICAPD_VERSION;
  for (size_t i = 0; i < filters.size(); ++i) {
    const FilterModule& filter = filters[i];
    text += i == 0 ? " with " : ", ";
    text += !filter.szDescription.empty()
                ? filter.szDescription
                : std::filesystem::path(filter.szPath).filename().string();
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  SetHostLogName("icapd");
  IcapOptionsResult parsed = ParseIcapOptions(std::vector<std::string>(argv + 1, argv + argc));
  switch (parsed.action) {
    case OptionsAction::Help:
      fputs(IcapUsageText().c_str(), stdout);
      return 0;
    case OptionsAction::Version:
      printf("icapd %s\n", ICAPD_VERSION);
      return 0;
    case OptionsAction::Error:
      fprintf(stderr, "icapd: %s\n%s", parsed.szError.c_str(), IcapUsageText().c_str());
      return 2;
    case OptionsAction::Run:
      break;
  }
  const IcapOptions& options = parsed.options;

  int signalFd = WatchStopSignals();
  if (signalFd < 0) {
    HostLog("cannot watch for signals: %s", strerror(errno));
    return 1;
  }

  SignatureTag tag(options.szSignatures);
  IcapServer server(options, tag);
  std::string szError;
  if (!server.Listen(szError)) {
    HostLog("%s", szError.c_str());
    return 1;
  }

  std::vector<std::string> registered;
  const std::vector<std::string> paths =
      BuildFilterList(options.filterModules, ProgramDir(), &registered);
  for (const std::string& line : registered) HostLog("%s", line.c_str());
  const std::vector<FilterModule> filters = StartFilterModules(paths);

  HostLog(
      "listening on %s, service icap://%s/torvane, with %zu filters, at most %u connections, "
      "ISTag \"%s\" from %s",
      server.BoundAddress().c_str(), server.BoundAddress().c_str(), filters.size(),
      server.MaxConnections(), tag.Current().c_str(), tag.Folder().c_str());
  NotifyServiceReady();
  bool bAllEnded = server.Serve(filters, ServiceText(filters), signalFd);
  fflush(nullptr);
  // Threads still inside a filter call must not see the process's objects destroyed.
  if (!bAllEnded) _exit(0);
  return 0;
}
