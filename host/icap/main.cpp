// icapd: an ICAP/1.0 service in the foreground that hosts ISAPI web filter modules
// for ICAP clients such as Squid, and logs its own events to standard error.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/common/filter_list.h"
#include "host/common/host_check.h"
#include "host/common/host_log.h"
#include "host/common/stop_signals.h"
#include "host/icap/icap_options.h"
#include "host/icap/icap_server.h"
#include "host/icap/signature_tag.h"
#include "host/net/host_service.h"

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

// --check: the options, the listening addresses and the filters, started nowhere.
int CheckConfiguration(const IcapOptions& o) {
  HostCheck check;
  check.Begin("icapd");
  const bool bV6 = o.szListenHost.find(':') != std::string::npos;
  check.Value("listen", (bV6 ? "[" + o.szListenHost + "]" : o.szListenHost) + ":" +
                            std::to_string(o.wListenPort));
  CheckListenAddress("listen", o.szListenHost, o.wListenPort, check);
  check.Value("allow", RangesText(o.allowed));
  check.Value("max-connections",
              o.dwMaxConnections == 0 ? "512 per event loop" : std::to_string(o.dwMaxConnections));
  check.Value("client-timeout", SecondsText(o.dwClientTimeoutMs));
  check.Value("idle-timeout", SecondsText(o.dwIdleTimeoutMs));
  check.Value("shutdown-timeout", SecondsText(o.dwShutdownTimeoutMs));
  check.Value("preview", std::to_string(o.dwPreview) + " bytes");
  check.Value("options-ttl", std::to_string(o.dwOptionsTtlSeconds) + " s");
  check.Value("signatures", o.szSignatures);
  std::error_code ec;
  if (!std::filesystem::is_directory(o.szSignatures, ec) ||
      access(o.szSignatures.c_str(), R_OK | X_OK) != 0)
    check.Problem("signatures: " + o.szSignatures + " is no readable folder");
  CheckServiceOptions(o.service, check);
  std::vector<std::string> registered;
  const std::vector<std::string> paths =
      BuildFilterList(o.filterModules, ProgramDir(), &registered);
  for (const std::string& line : registered) check.Value("registered", line);
  CheckFilterModules(paths, check);
  return PrintHostCheck(check, stdout);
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
  if (options.service.bCheck) return CheckConfiguration(options);

  std::string szError;
  if (!HostService::SetUpLog(options.service, szError)) {
    fprintf(stderr, "icapd: %s\n", szError.c_str());
    return 1;
  }
  const SignalFds signals = WatchSignals();
  if (signals.stop < 0 || signals.hangUp < 0) {
    HostLogError("cannot watch for signals: %s", strerror(errno));
    return 1;
  }

  SignatureTag tag(options.szSignatures);
  IcapServer server(options, tag);
  if (!server.Listen(szError)) {
    HostLogError("%s", szError.c_str());
    return 1;
  }
  // Its objects live on the server's first loop: declared after the server, gone before it.
  HostService service(options.service);
  if (!service.Listen(szError)) {
    HostLogError("%s", szError.c_str());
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
  ConnectionServer& connections = server.Connections();
  connections.Start();
  // READY=1 once the filters' engines are ready.
  service.Start(connections.Loops(), filters, connections.Counts(), signals.hangUp);
  bool bAllEnded = server.Serve(filters, ServiceText(filters), signals.stop);
  fflush(nullptr);
  // Threads still inside a filter call must not see the process's objects destroyed.
  if (!bAllEnded) _exit(0);
  return 0;
}
