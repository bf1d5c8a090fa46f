// The options both host programs take for running as a service: the stats endpoint, the
// log file, priority prefixes for journald, and the configuration check.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/common/client_access.h"
#include "host/common/option_values.h"

struct ServiceOptions {
  bool bStats = false;  // --stats-listen given
  std::string szStatsHost = "127.0.0.1";
  uint16_t wStatsPort = 0;
  std::vector<AddressRange> statsAllowed;  // who may read it; empty: loopback only
  std::string szLogFile;                   // empty: standard error
  bool bJournal = false;                   // priority prefixes whatever the stream
  bool bCheck = false;                     // check the configuration, start nothing
};

// Adds the options' setters and flags to a program's own.
void AddServiceOptions(ServiceOptions& options, std::map<std::string, OptionSetter>& valued,
                       std::map<std::string, bool*>& flags);

// Their lines of the usage text.
std::string ServiceUsageText();
