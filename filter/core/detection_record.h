// One detection event for the working thread.
#pragma once

#include <cstdint>
#include <string>

struct DetectionRecord {
  char szURL[8192] = {};        // the percent-decoded URL
  char szRemoteUser[513] = {};  // REMOTE_USER, "anonymous" or "unknown"
  char szRemoteAddr[513] = {};  // REMOTE_ADDR or "unknown"
  std::string szURI;            // the lower-cased request URL: the key of MyVirusCache
  std::string szVirusName;
  int64_t lTime = 0;  // seconds since 1970
  // A response delivered without a scan: counted in the statistics under szVirusName
  // ("Torvane.NotScanned.<reason>"), never entered into the virus cache.
  bool bNotScanned = false;
};
