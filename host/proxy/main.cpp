// webproxy: a forward HTTP/1.1 proxy in the foreground that hosts ISAPI web filter
// modules and logs its own events to standard error.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "host/admin/admin_command.h"
#include "host/common/filter_list.h"
#include "host/common/filter_module.h"
#include "host/common/host_log.h"
#include "host/common/service_ready.h"
#include "host/common/stop_signals.h"
#include "host/proxy/options.h"
#include "host/proxy/proxy_server.h"

namespace {

std::string ProgramDir() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : self.parent_path().string();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (admin::IsAdminCommand(args))
    return admin::RunAdminCommand(args, ProgramDir(), std::cout, std::cerr);
  OptionsResult parsed = ParseOptions(args);
  switch (parsed.action) {
    case OptionsAction::Help:
      fputs(UsageText().c_str(), stdout);
      return 0;
    case OptionsAction::Version:
      printf("webproxy %s\n", WEBPROXY_VERSION);
      return 0;
    case OptionsAction::Error:
      fprintf(stderr, "webproxy: %s\n%s", parsed.szError.c_str(), UsageText().c_str());
      return 2;
    case OptionsAction::Run:
      break;
  }
  const ProxyOptions& options = parsed.options;

  int signalFd = WatchStopSignals();
  if (signalFd < 0) {
    HostLog("cannot watch for signals: %s", strerror(errno));
    return 1;
  }

  ProxyServer server(options);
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

  HostLog("listening on %s with %zu filters, at most %u connections", server.BoundAddress().c_str(),
          filters.size(), server.MaxConnections());
  NotifyServiceReady();
  bool bAllEnded = server.Serve(filters, signalFd);
  fflush(nullptr);
  // Threads still inside a filter call must not see the process's objects destroyed.
  if (!bAllEnded) _exit(0);
  return 0;
}
