/*
 * Adds the service options shared by the host programs to a program's option tables and supplies
 * their usage lines. The entries write straight into the ServiceOptions while WalkArguments runs.
 */
#include "host/common/service_options.h"

// The setters hold o by reference and the flags point into it, so o must outlive both maps and
// stay where it is.
void AddServiceOptions(ServiceOptions& o, std::map<std::string, OptionSetter>& valued,
                       std::map<std::string, bool*>& flags) {
  valued["--stats-listen"] = [&o](const std::string& v) {
    o.bStats = true;
    return ParseListenAddress(v, o.szStatsHost, o.wStatsPort);
  };
  valued["--stats-allow"] = [&o](const std::string& v) {
    return AddAddressRange(v, o.statsAllowed);
  };
  valued["--log-file"] = [&o](const std::string& v) {
    o.szLogFile = v;
    // An empty name is refused, as an empty szLogFile means standard error.
    return !v.empty();
  };
  flags["--journal"] = &o.bJournal;
  flags["--check"] = &o.bCheck;
}

// This text is not made from the maps, so an option added above needs its lines here too.
std::string ServiceUsageText() {
  return "  --stats-listen ADDR:PORT  serve GET /metrics (Prometheus text) and GET /healthz\n"
         "                           there (default: off)\n"
         "  --stats-allow CIDR       clients that may read them; repeat for several\n"
         "                           (default: loopback only)\n"
         "  --log-file FILE          write the log there instead of standard error;\n"
         "                           SIGHUP opens it again (after a rotation)\n"
         "  --journal                start each log line with its priority (<3>, <4>, <6>),\n"
         "                           as under systemd, where it is on by itself\n"
         "  --check                  load the settings and the filters' configuration, print\n"
         "                           the effective values and every problem, exit 1 on a\n"
         "                           problem; start nothing\n";
}
