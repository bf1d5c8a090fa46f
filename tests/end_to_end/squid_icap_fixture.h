// Torvane behind Squid: the end-to-end setting with icapd (Torvane.so) and a Squid
// that hands it every request and response; curl goes through Squid.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/end_to_end/end_to_end_fixture.h"
#include "tests/host/icap/squid_process.h"

extern const char kCleanScan[];
extern const char kVirusScan[];

class SquidIcap : public EndToEnd {
 protected:
  explicit SquidIcap(std::string squidProgram = "/usr/sbin/squid")
      : squid_(std::move(squidProgram)) {}
  void TearDown() override;

  // icapd with Torvane, its ISTag following the database the engine (or clamd)
  // loads; waits until Torvane can scan.
  bool StartIcapd(const std::vector<std::string>& extra = {});
  // env: for scripts/make-squid-conf.sh.
  bool StartSquid(const std::map<std::string, std::string>& env = {});
  bool StartBoth() { return StartIcapd() && StartSquid(); }

  CurlResult Get(const std::string& url, const std::vector<std::string>& extra = {}) {
    return CurlThrough(squid_.ProxyUrl(), {url}, extra);
  }
  // The line icapd logged for the ICAP request on url ("RESPMOD url -> 204, ...").
  std::string IcapdLine(const std::string& method, const std::string& url) const;

  WebProxyProcess icapd_;
  SquidProcess squid_;
  int iIcapdStarts_ = 0;
};
