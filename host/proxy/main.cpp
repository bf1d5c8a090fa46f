// webproxy: a forward HTTP/1.1 proxy in the foreground that hosts ISAPI web filter
// modules and logs its own events to standard error.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "host/admin/admin_command.h"
#include "host/proxy/filter_list.h"
#include "host/proxy/filter_module.h"
#include "host/proxy/host_log.h"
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

  // SIGINT and SIGTERM arrive through a signalfd; every thread started from here on,
  // the filters' own too, inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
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

  std::vector<FilterModule> filters;
  std::vector<std::string> started;  // real paths: a module is started once
  std::vector<std::string> registered;
  const std::vector<std::string> paths = BuildFilterList(options, ProgramDir(), &registered);
  for (const std::string& line : registered) HostLog("%s", line.c_str());
  for (const std::string& szPath : paths) {
    std::error_code ec;
    std::string szReal = std::filesystem::weakly_canonical(szPath, ec).string();
    if (std::find(started.begin(), started.end(), szReal) != started.end()) {
      HostLog("filter %s is named more than once; it is loaded once", szPath.c_str());
      continue;
    }
    started.push_back(szReal);
    FilterModule module;
    if (!StartFilterModule(szPath, module, szError)) {
      HostLog("filter %s not used: %s", szPath.c_str(), szError.c_str());
      continue;
    }
    HostLog("filter %s loaded: \"%s\", version 0x%x, notifications 0x%x", szPath.c_str(),
            module.szDescription.c_str(), module.dwFilterVersion, module.dwFlags);
    filters.push_back(std::move(module));
  }

  HostLog("listening on %s with %zu filters, at most %u connections", server.BoundAddress().c_str(),
          filters.size(), options.dwMaxConnections);
  bool bAllEnded = server.Serve(filters, signalFd);
  fflush(nullptr);
  // Threads still inside a filter call must not see the process's objects destroyed.
  if (!bAllEnded) _exit(0);
  return 0;
}
