#include "host/proxy/options.h"

#include "host/proxy/option_values.h"

OptionsResult ParseOptions(const std::vector<std::string>& args) {
  OptionsResult result;
  ProxyOptions& o = result.options;
  const std::map<std::string, OptionSetter> valued = {
      {"--listen",
       [&](const std::string& v) { return ParseListenAddress(v, o.szListenHost, o.wListenPort); }},
      {"--filter",
       [&](const std::string& v) {
         o.filterModules.push_back(v);
         return !v.empty();
       }},
      {"--max-connections",
       [&](const std::string& v) { return ParseCount(v, o.dwMaxConnections); }},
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
  };

  result.action = WalkArguments(args, valued, {{"--quiet", &o.bQuiet}}, result.szError);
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
         "  --client-timeout SEC     wait for a client's request bytes or for it to take\n"
         "                           response bytes (default 60)\n"
         "  --idle-timeout SEC       keep an idle client connection open (default 15)\n"
         "  --connect-timeout SEC    connect to an origin server (default 10)\n"
         "  --origin-timeout SEC     wait for an origin server's response bytes (default 60)\n"
         "  --tunnel-timeout SEC     keep a CONNECT tunnel without traffic open (default 300)\n"
         "  --shutdown-timeout SEC   let requests in flight finish at a stop (default 10)\n"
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
