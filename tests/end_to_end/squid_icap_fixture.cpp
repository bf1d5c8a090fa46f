/*
 * Starts icapd with Torvane and a Squid in front of it, stops both, and looks up what icapd logged
 * for a request. StartIcapd has to come before StartSquid, which builds its ICAP address from
 * icapd's port; the teardown goes the other way round.
 */
#include "tests/end_to_end/squid_icap_fixture.h"

const char kCleanScan[] = "DoVirusScan: No virus detected.";
const char kVirusScan[] = "DoVirusScan: Virus detected.";

void SquidIcap::TearDown() {
  if (squid_.Running()) squid_.Stop();
  if (icapd_.Running()) icapd_.Stop();
  EndToEnd::TearDown();
}

bool SquidIcap::StartIcapd(const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--filter", TORVANE_PATH, "--signatures",
                                   LibraryMode() ? dir_.File("db") : dir_.File("clamd/db")};
  args.insert(args.end(), extra.begin(), extra.end());
  if (!icapd_.Start(args, dir_.File("icapd.log"), {{"TORVANE_REGISTRY", State("registry.reg")}},
                    ICAPD_PATH))
    return false;
  // Torvane's log carries over from one start to the next, so the second start has to wait for the
  // second "loaded" line; the first is already there. In clamdscan mode there is no such wait.
  return !LibraryMode() || WaitForLog(kEngineLoaded, static_cast<size_t>(++iIcapdStarts_));
}

bool SquidIcap::StartSquid(const std::map<std::string, std::string>& env) {
  return squid_.Start(dir_.File("squid"),
                      "icap://127.0.0.1:" + std::to_string(icapd_.Port()) + "/torvane", env);
}

std::string SquidIcap::IcapdLine(const std::string& method, const std::string& url) const {
  std::string log = icapd_.Log();
  std::string what = ": " + method + " " + url + " -> ";
  // The search runs from the end, so the newest request for the URL counts. Adding 2 skips the ":
  // " in front, and the result begins with the method.
  size_t at = log.rfind(what);
  if (at == std::string::npos) return "";
  return log.substr(at + 2, log.find('\n', at) - at - 2);
}
