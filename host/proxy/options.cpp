#include "host/proxy/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>

namespace {

bool ParsePort(const std::string& text, uint16_t& wPort) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
  if (value > 65535) return false;
  wPort = static_cast<uint16_t>(value);
  return true;
}

// ADDR:PORT, [IPv6]:PORT or a bare PORT (on the default address).
bool ParseListen(const std::string& text, ProxyOptions& options) {
  std::string host;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
      port = text;
    } else {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
      if (host.find(':') != std::string::npos) return false;
    }
  }
  if (!ParsePort(port, options.wListenPort)) return false;
  if (!host.empty()) options.szListenHost = host;
  return true;
}

bool ParseCount(const std::string& text, uint32_t& dwValue) {
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  dwValue = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
  return dwValue > 0;
}

// Seconds, with a fraction allowed ("0.5"); at most one day.
bool ParseSeconds(const std::string& text, uint32_t& dwMs) {
  if (text.empty()) return false;
  char* pEnd = nullptr;
  errno = 0;
  double seconds = std::strtod(text.c_str(), &pEnd);
  if (errno != 0 || *pEnd != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > 86400)
    return false;
  dwMs = static_cast<uint32_t>(std::llround(seconds * 1000));
  if (dwMs == 0) dwMs = 1;
  return true;
}

// "443" or "443,8443": ports from 1 to 65535.
bool ParsePortList(const std::string& text, std::vector<uint16_t>& ports) {
  ports.clear();
  size_t at = 0;
  for (;;) {
    size_t comma = text.find(',', at);
    uint16_t wPort = 0;
    if (!ParsePort(text.substr(at, comma - at), wPort) || wPort == 0) return false;
    ports.push_back(wPort);
    if (comma == std::string::npos) return true;
    at = comma + 1;
  }
}

}  // namespace

OptionsResult ParseOptions(const std::vector<std::string>& args) {
  OptionsResult result;
  ProxyOptions& o = result.options;
  using Setter = std::function<bool(const std::string&)>;
  const std::map<std::string, Setter> valued = {
      {"--listen", [&](const std::string& v) { return ParseListen(v, o); }},
      {"--filter",
       [&](const std::string& v) {
         o.filterModules.push_back(v);
         return !v.empty();
       }},
      {"--max-connections",
       [&](const std::string& v) { return ParseCount(v, o.dwMaxConnections); }},
      {"--max-connections-per-client",
       [&](const std::string& v) { return ParseCount(v, o.dwMaxConnectionsPerClient); }},
      {"--head-timeout", [&](const std::string& v) { return ParseSeconds(v, o.dwHeadTimeoutMs); }},
      {"--min-rate", [&](const std::string& v) { return ParseCount(v, o.dwMinRate); }},
      {"--allow",
       [&](const std::string& v) {
         AddressRange range;
         if (!ParseAddressRange(v, range)) return false;
         o.allowed.push_back(range);
         return true;
       }},
      {"--connect-ports", [&](const std::string& v) { return ParsePortList(v, o.connectPorts); }},
      {"--client-timeout",
       [&](const std::string& v) { return ParseSeconds(v, o.dwClientTimeoutMs); }},
      {"--idle-timeout", [&](const std::string& v) { return ParseSeconds(v, o.dwIdleTimeoutMs); }},
      {"--connect-timeout",
       [&](const std::string& v) { return ParseSeconds(v, o.dwConnectTimeoutMs); }},
      {"--origin-timeout",
       [&](const std::string& v) { return ParseSeconds(v, o.dwOriginTimeoutMs); }},
      {"--tunnel-timeout",
       [&](const std::string& v) { return ParseSeconds(v, o.dwTunnelTimeoutMs); }},
      {"--shutdown-timeout",
       [&](const std::string& v) { return ParseSeconds(v, o.dwShutdownTimeoutMs); }},
      {"--origin-idle-timeout",
       [&](const std::string& v) { return ParseSeconds(v, o.dwOriginIdleTimeoutMs); }},
      {"--loops", [&](const std::string& v) { return ParseCount(v, o.dwLoops); }},
  };

  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool bInline = false;
    if (size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      bInline = true;
    }
    if (name == "--help" || name == "-h") {
      result.action = OptionsAction::Help;
      return result;
    }
    if (name == "--version") {
      result.action = OptionsAction::Version;
      return result;
    }
    if (name == "--quiet" && !bInline) {
      o.bQuiet = true;
      continue;
    }
    auto it = valued.find(name);
    if (it == valued.end()) {
      result.action = OptionsAction::Error;
      result.szError = "unknown option " + args[i];
      return result;
    }
    if (!bInline) {
      if (i + 1 >= args.size()) {
        result.action = OptionsAction::Error;
        result.szError = "option " + name + " needs a value";
        return result;
      }
      value = args[++i];
    }
    if (!it->second(value)) {
      result.action = OptionsAction::Error;
      result.szError = "invalid value for " + name + ": \"" + value + "\"";
      return result;
    }
  }
  return result;
}

std::string UsageText() {
  return "Usage: webproxy [OPTION]...\n"
         "A forward HTTP/1.1 proxy that hosts ISAPI web filter modules.\n"
         "\n"
         "  --listen ADDR:PORT       address to listen on (default 127.0.0.1:8080;\n"
         "                           port 0 picks a free port)\n"
         "  --filter MODULE          load a filter module; repeat for several, called in\n"
         "                           the order given; a bare name lies in webproxy's folder.\n"
         "                           Without --filter: the web filters registered in the\n"
         "                           administration store (regsvr32 Torvane.so)\n"
         "  --max-connections N      client connections served at once (default 256);\n"
         "                           more are answered with 503\n"
         "  --max-connections-per-client N  of those, from one client address (default\n"
         "                           64); more are answered with 503\n"
         "  --allow CIDR             client addresses that may use the proxy, e.g.\n"
         "                           192.0.2.0/24; repeat for several (default: loopback\n"
         "                           only); others are answered with 403\n"
         "  --connect-ports LIST     ports a CONNECT may reach, e.g. 443,8443 (default\n"
         "                           443); others are answered with 403\n"
         "  --client-timeout SEC     wait for a client's request bytes or for it to take\n"
         "                           response bytes (default 60)\n"
         "  --idle-timeout SEC       keep an idle client connection open (default 15)\n"
         "  --head-timeout SEC       receive a whole request header, from its first byte\n"
         "                           (default 10)\n"
         "  --min-rate BYTES         the bytes per second below which a request body or\n"
         "                           a client reading a response is cut off, after the\n"
         "                           client time-out (at most 10 s) of grace (default 1024)\n"
         "  --connect-timeout SEC    connect to an origin server (default 10)\n"
         "  --origin-timeout SEC     wait for an origin server's response bytes (default 60)\n"
         "  --tunnel-timeout SEC     keep a CONNECT tunnel without traffic open (default 300)\n"
         "  --shutdown-timeout SEC   let requests in flight finish at a stop (default 10)\n"
         "  --origin-idle-timeout SEC  keep an idle origin connection for later requests\n"
         "                           (default 15)\n"
         "  --loops N                event loops serving the connections (default: one\n"
         "                           per core)\n"
         "  --quiet                  no log line per request\n"
         "  --help                   show this text\n"
         "  --version                show the version\n"
         "\n"
         "SIGINT or SIGTERM stops it cleanly; a second one stops it at once.\n"
         "\n"
         "Administration (each on its own):\n"
         "  --install-admin 2000|2004      register the administration objects of a\n"
         "                                 generation; both may be installed\n"
         "  --uninstall-admin [2000|2004]  remove them (without a generation: all)\n";
}
