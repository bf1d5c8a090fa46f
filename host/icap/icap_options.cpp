/*
 * Describes the command line as two tables, options that take a value and plain flags, and lets
 * WalkArguments apply the arguments through them. The table entries write straight into the result
 * that is returned. The usage text is kept separately by hand, so an option added, removed or
 * given another default has to be changed in both places.
 */
#include "host/icap/icap_options.h"

IcapOptionsResult ParseIcapOptions(const std::vector<std::string>& args) {
  IcapOptionsResult result;
  // The setters and flag pointers refer to this object inside result, so they are good only until
  // the function returns; the tables are local and end with it.
  IcapOptions& o = result.options;
  // Each setter stores its value and returns false to refuse it. The time-outs are given in
  // seconds but kept in milliseconds, so "60" becomes 60000, while --options-ttl is a plain count
  // and stays in seconds.
  std::map<std::string, OptionSetter> valued = {
      {"--listen",
       [&](const std::string& v) { return ParseListenAddress(v, o.szListenHost, o.wListenPort); }},
      {"--filter",
       [&](const std::string& v) {
         // Appends where most setters replace, so repeated options add up and the modules keep the
         // order of the command line.
         o.filterModules.push_back(v);
         return !v.empty();
       }},
      {"--allow", [&](const std::string& v) { return AddAddressRange(v, o.allowed); }},
      {"--max-connections",
       [&](const std::string& v) { return ParseCount(v, o.dwMaxConnections); }},
      {"--client-timeout",
       [&](const std::string& v) { return ParseSeconds(v, o.dwClientTimeoutMs); }},
      {"--idle-timeout", [&](const std::string& v) { return ParseSeconds(v, o.dwIdleTimeoutMs); }},
      {"--shutdown-timeout",
       [&](const std::string& v) { return ParseSeconds(v, o.dwShutdownTimeoutMs); }},
      {"--preview",
       [&](const std::string& v) {
         // The range is looked at only once the number has parsed, since dwPreview would otherwise
         // still hold its earlier value. Both bounds are themselves allowed.
         return ParseCount(v, o.dwPreview) && o.dwPreview >= kMinPreview &&
                o.dwPreview <= kMaxPreview;
       }},
      {"--options-ttl", [&](const std::string& v) { return ParseCount(v, o.dwOptionsTtlSeconds); }},
      {"--signatures",
       [&](const std::string& v) {
         // An empty folder name is refused, as an empty module name is above.
         o.szSignatures = v;
         return !v.empty();
       }},
  };
  // Flags take no value: the table holds the address of the bool that belongs to each.
  std::map<std::string, bool*> flags = {{"--quiet", &o.bQuiet}};
  // Has to come before the walk, so that the service options are in the tables when the arguments
  // are matched against them.
  AddServiceOptions(o.service, valued, flags);
  // The walk decides the action for the caller and leaves the reason for a refusal in szError.
  result.action = WalkArguments(args, valued, flags, result.szError);
  return result;
}

// The defaults and limits named here are literals that do not follow IcapOptions or kMinPreview.
// The text of the service options is spliced in before --help, so it has to end in a line end and
// keep the same columns.
std::string IcapUsageText() {
  return "Usage: icapd [OPTION]...\n"
         "An ICAP/1.0 service (RFC 3507) that hosts ISAPI web filter modules: ICAP clients\n"
         "such as Squid hand it requests (REQMOD) and responses (RESPMOD) at the service\n"
         "icap://HOST:PORT/torvane.\n"
         "\n"
         "  --listen ADDR:PORT       address to listen on (default 127.0.0.1:1344;\n"
         "                           port 0 picks a free port)\n"
         "  --filter MODULE          load a filter module; repeat for several, called in\n"
         "                           the order given; a bare name lies in icapd's folder.\n"
         "                           Without --filter: the web filters registered in the\n"
         "                           administration store (regsvr32 Torvane.so)\n"
         "  --allow CIDR             ICAP client addresses it serves, e.g. 192.0.2.0/24;\n"
         "                           repeat for several (default: loopback only); others\n"
         "                           are closed at once. Their X-Client-IP is believed\n"
         "  --max-connections N      ICAP connections served at once (default: 512 per\n"
         "                           event loop; told to clients as Max-Connections); when\n"
         "                           all are taken the one silent longest is closed for a\n"
         "                           new one, else 503\n"
         "  --client-timeout SEC     wait for a client's bytes inside a message, for it to\n"
         "                           take the service's, or for a new connection's first\n"
         "                           byte (default 60)\n"
         "  --idle-timeout SEC       keep an idle connection open (default 300)\n"
         "  --shutdown-timeout SEC   let requests in flight finish at a stop (default 10)\n"
         "  --preview BYTES          the preview size offered (default 1024, at least 1024)\n"
         "  --options-ttl SEC        how long clients may keep the OPTIONS answer\n"
         "                           (default 600)\n"
         "  --signatures DIR         the signature database folder whose main and daily\n"
         "                           versions make the ISTag (default /var/lib/clamav)\n"
         "  --quiet                  no log line per request\n" +
         ServiceUsageText() +
         "  --help                   show this text\n"
         "  --version                show the version\n"
         "\n"
         "SIGINT or SIGTERM stops it cleanly; a second one stops it at once. SIGHUP opens\n"
         "the log file again and has the filters reload their configuration.\n";
}
