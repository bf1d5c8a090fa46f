// The clamd servers that ClamdAddress names, tried in order: a scan goes to the first
// that takes the connection, the ones known to be down last. A thread checks them with
// PING (a server down every second, one up every few seconds) and follows a change of
// the setting; each server's outage is logged (always) at its start and end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "filter/core/deadline_socket.h"

struct ClamdScan {
  enum class Outcome : uint8_t { Clean, Found, Failed };
  Outcome eOutcome = Outcome::Failed;
  std::string szName;     // Found: the virus name
  std::string szReason;   // Failed: ClamdUnreachable, ClamdDied, ClamdTimeout,
                          // ClamdStreamLimit, ClamdError, ClamdAnswer or ScanFileRead
  std::string szText;     // Failed: what happened
  std::string szAddress;  // the server that scanned, or the last one tried
};

// Builds the pool from the settings in force and starts its checks (GetFilterVersion, in
// command-line mode); stops them (TerminateFilter).
void StartClamdPool();
void StopClamdPool();

// Scans the open file (offset 0) on the pool, until deadline.
ClamdScan ScanOnClamdPool(int file, SocketDeadline deadline);

struct ClamdServerFigures {
  std::string szAddress;
  bool bUp = true;
  uint64_t qwScans = 0;      // scans it answered
  uint64_t qwFailures = 0;   // scans that failed on it after it took the connection
  uint64_t qwFailovers = 0;  // scans that went on to the next server because it was down
};
std::vector<ClamdServerFigures> ReadClamdFigures();
