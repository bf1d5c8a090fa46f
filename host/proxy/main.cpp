// webproxy: a forward HTTP/1.1 proxy in the foreground that hosts ISAPI web filter
// modules and logs its own events to standard error.
#include <openssl/crypto.h>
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
#include "host/common/host_check.h"
#include "host/common/host_log.h"
#include "host/common/stop_signals.h"
#include "host/net/host_service.h"
#include "host/proxy/options.h"
#include "host/proxy/proxy_server.h"
#include "host/proxy/tls_interception.h"

namespace {

// Falls back to the current directory when the link cannot be read.
std::string ProgramDir() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : self.parent_path().string();
}

std::string PortsText(const std::vector<uint16_t>& ports) {
  std::string text;
  for (uint16_t wPort : ports) text += (text.empty() ? "" : ",") + std::to_string(wPort);
  return text;
}

// --check: the options, the listening addresses and the filters, started nowhere.
int CheckConfiguration(const ProxyOptions& o) {
  HostCheck check;
  check.Begin("webproxy");
  const bool bV6 = o.szListenHost.find(':') != std::string::npos;
  check.Value("listen", (bV6 ? "[" + o.szListenHost + "]" : o.szListenHost) + ":" +
                            std::to_string(o.wListenPort));
  CheckListenAddress("listen", o.szListenHost, o.wListenPort, check);
  check.Value("allow", RangesText(o.allowed));
  check.Value("connect-ports", PortsText(o.connectPorts));
  check.Value("max-connections",
              o.dwMaxConnections == 0 ? "512 per event loop" : std::to_string(o.dwMaxConnections));
  check.Value("max-connections-per-client", std::to_string(o.dwMaxConnectionsPerClient));
  check.Value("client-timeout", SecondsText(o.dwClientTimeoutMs));
  check.Value("idle-timeout", SecondsText(o.dwIdleTimeoutMs));
  check.Value("head-timeout", SecondsText(o.dwHeadTimeoutMs));
  check.Value("first-byte-timeout", SecondsText(o.dwFirstByteTimeoutMs));
  check.Value("min-rate", std::to_string(o.dwMinRate) + " bytes/s");
  check.Value("connect-timeout", SecondsText(o.dwConnectTimeoutMs));
  check.Value("origin-timeout", SecondsText(o.dwOriginTimeoutMs));
  check.Value("tunnel-timeout", SecondsText(o.dwTunnelTimeoutMs));
  check.Value("shutdown-timeout", SecondsText(o.dwShutdownTimeoutMs));
  check.Value("origin-idle-timeout", SecondsText(o.dwOriginIdleTimeoutMs));
  check.Value("loops", o.dwLoops == 0 ? "one per core" : std::to_string(o.dwLoops));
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
  if (options.service.bCheck) return CheckConfiguration(options);

  std::string szError;
  if (!HostService::SetUpLog(options.service, szError)) {
    fprintf(stderr, "webproxy: %s\n", szError.c_str());
    return 1;
  }
  const SignalFds signals = WatchSignals();
  if (signals.stop < 0 || signals.hangUp < 0) {
    HostLogError("cannot watch for signals: %s", strerror(errno));
    return 1;
  }

  TlsInterception tls;
  // OpenSSL's clean-up at exit would free its locks while threads of the call pool,
  // which the process leaves running, may still use them.
  if (options.Intercepts()) OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  if (options.Intercepts() && !tls.Load(options, szError)) {
    HostLogError("TLS interception: %s", szError.c_str());
    return 1;
  }
  ProxyServer server(options);
  if (options.Intercepts()) {
    server.InterceptWith(&tls);
    HostLog("TLS interception with the CA %s, %zu bypass patterns, origins checked against %s",
            options.szTlsCaCert.c_str(), tls.BypassCount(), options.szTlsOriginCa.c_str());
  }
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

  HostLog("listening on %s with %zu filters, at most %u connections", server.BoundAddress().c_str(),
          filters.size(), server.MaxConnections());
  ConnectionServer& connections = server.Connections();
  connections.Start();
  // READY=1 once the filters' engines are ready.
  service.Start(connections.Loops(), filters, connections.Counts(), signals.hangUp);
  bool bAllEnded = server.Serve(filters, signals.stop);
  fflush(nullptr);
  // Threads still inside a filter call must not see the process's objects destroyed.
  if (!bAllEnded) _exit(0);
  return 0;
}
