#include "host/proxy/options.h"

namespace {

// "443" or "443,8443": ports from 1 to 65535.
bool ParsePortList(const std::string& text, std::vector<uint16_t>& ports) {
  // Emptied first, so that a list given on the command line replaces the default 443 instead of
  // adding to it, and a second --connect-ports replaces the first. When a later part is invalid,
  // the ports before it stay in the vector, so it means nothing after a false.
  ports.clear();
  size_t at = 0;
  for (;;) {
    size_t comma = text.find(',', at);
    uint16_t wPort = 0;
    // For "443,8443" the first round finds the comma at 3 and takes substr(0, 3), "443"; the next
    // starts at 4, finds no comma, and the huge length npos - 4 is cut at the end of the text,
    // giving "8443". Port 0 is refused here because ParsePort, which also serves listening
    // addresses, lets it through.
    if (!ParsePort(text.substr(at, comma - at), wPort) || wPort == 0) return false;
    ports.push_back(wPort);
    if (comma == std::string::npos) return true;
    // at is at most the length of the text, even after a trailing comma, so the next substr cannot
    // throw; it then yields an empty part for ParsePort to judge.
    at = comma + 1;
  }
}

}  // namespace

OptionsResult ParseOptions(const std::vector<std::string>& args) {
  OptionsResult result;
  ProxyOptions& o = result.options;
  std::map<std::string, OptionSetter> valued = {
      {"--listen",
       [&](const std::string& v) { return ParseListenAddress(v, o.szListenHost, o.wListenPort); }},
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
      {"--first-byte-timeout",
       [&](const std::string& v) { return ParseSeconds(v, o.dwFirstByteTimeoutMs); }},
      {"--min-rate", [&](const std::string& v) { return ParseCount(v, o.dwMinRate); }},
      {"--allow", [&](const std::string& v) { return AddAddressRange(v, o.allowed); }},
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
      {"--tls-ca-cert", [&](const std::string& v) { return !(o.szTlsCaCert = v).empty(); }},
      {"--tls-ca-key", [&](const std::string& v) { return !(o.szTlsCaKey = v).empty(); }},
      {"--tls-bypass", [&](const std::string& v) { return !(o.szTlsBypass = v).empty(); }},
      {"--tls-origin-ca", [&](const std::string& v) { return !(o.szTlsOriginCa = v).empty(); }},
      {"--tls-leaf-days",
       [&](const std::string& v) {
         return ParseCount(v, o.dwTlsLeafDays) && o.dwTlsLeafDays >= 1 && o.dwTlsLeafDays <= 398;
       }},
  };

  std::map<std::string, bool*> flags = {{"--quiet", &o.bQuiet}};
  AddServiceOptions(o.service, valued, flags);
  result.action = WalkArguments(args, valued, flags, result.szError);
  if (result.action == OptionsAction::Run && o.szTlsCaCert.empty() != o.szTlsCaKey.empty()) {
    result.action = OptionsAction::Error;
    result.szError = "--tls-ca-cert and --tls-ca-key go together";
  } else if (result.action == OptionsAction::Run && !o.Intercepts() && !o.szTlsBypass.empty()) {
    result.action = OptionsAction::Error;
    result.szError = "--tls-bypass needs --tls-ca-cert and --tls-ca-key";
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
         "  --max-connections N      client connections served at once (default: 512 per\n"
         "                           event loop); when all are taken, the one that has\n"
         "                           waited longest for a request is closed to make room,\n"
         "                           and without one a new connection gets 503\n"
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
         "  --head-timeout SEC       receive a whole request header (default 10): the first\n"
         "                           from the connection's accept, later ones from their\n"
         "                           first byte\n"
         "  --first-byte-timeout SEC  a new connection's first byte, from its accept\n"
         "                           (default 10); it is closed without an answer\n"
         "  --min-rate BYTES         the bytes per second below which a request body or\n"
         "                           a client reading a response is cut off, after the\n"
         "                           client time-out (at most 10 s) of grace (default 1024);\n"
         "                           only the time spent waiting for the client counts\n"
         "  --connect-timeout SEC    connect to an origin server (default 10)\n"
         "  --origin-timeout SEC     wait for an origin server's response bytes (default 60)\n"
         "  --tunnel-timeout SEC     keep a CONNECT tunnel without traffic open (default 300)\n"
         "  --shutdown-timeout SEC   let requests in flight finish at a stop (default 10)\n"
         "  --origin-idle-timeout SEC  keep an idle origin connection for later requests\n"
         "                           (default 15)\n"
         "  --loops N                event loops serving the connections (default: one\n"
         "                           per core)\n"
         "  --tls-ca-cert FILE       intercept TLS: a CONNECT to an allowed port is answered,\n"
         "                           and its TLS is completed with a certificate for the\n"
         "                           host signed by this CA (PEM); the requests inside go\n"
         "                           through the filters and on to the origin over TLS.\n"
         "                           Without it CONNECT is tunnelled blind\n"
         "  --tls-ca-key FILE        the CA's private key (PEM, no passphrase, readable by\n"
         "                           its owner only)\n"
         "  --tls-bypass FILE        hosts tunnelled blind all the same, one a line\n"
         "                           (example.com, *.example.com, an IP address)\n"
         "  --tls-origin-ca FILE|DIR  the CAs origin servers are checked against (default\n"
         "                           /etc/ssl/certs); the check cannot be turned off\n"
         "  --tls-leaf-days N        how long the certificates made for hosts are valid\n"
         "                           (default 30, at most 398)\n"
         "  --quiet                  no log line per request\n" +
         ServiceUsageText() +
         "  --help                   show this text\n"
         "  --version                show the version\n"
         "\n"
         "SIGINT or SIGTERM stops it cleanly; a second one stops it at once. SIGHUP opens\n"
         "the log file again and has the filters reload their configuration.\n"
         "\n"
         "Administration (each on its own):\n"
         "  --install-admin 2000|2004      register the administration objects of a\n"
         "                                 generation; both may be installed\n"
         "  --uninstall-admin [2000|2004]  remove them (without a generation: all)\n";
}
