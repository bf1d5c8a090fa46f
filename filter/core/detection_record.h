// One detection event for the working thread.
#pragma once

#include <cstdint>
#include <string>

struct DetectionRecord {
  // The lower-cased request URL, the key of MyVirusCache, and the record's only copy of
  // the URL: pages and the statistics show it percent-decoded (DecodedURL).
  std::string szURI;
  std::string szRemoteUser;  // REMOTE_USER, "anonymous" or "unknown"
  std::string szRemoteAddr;  // REMOTE_ADDR or "unknown"
  std::string szVirusName;
  int64_t lTime = 0;  // seconds since 1970
  // A response delivered without a scan: counted in the statistics under szVirusName
  // ("Torvane.NotScanned.<reason>"), never entered into the virus cache.
  bool bNotScanned = false;
};
