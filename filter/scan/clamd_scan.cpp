/*
 * Has clamd scan the record's scan file and turns the answer into the record's verdict.
 * ScanWithClamd fixes a deadline, opens the file and hands the descriptor to ScanOnClamdPool, then
 * maps the outcome to one of the Record functions. Each path records exactly one result before it
 * returns, so a caller finds the verdict in the record as well as in the return value.
 */
#include "filter/scan/clamd_scan.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "filter/clamd/clamd_pool.h"
#include "filter/core/debug_msg.h"
#include "filter/core/request_log.h"
#include "filter/core/settings.h"
#include "filter/scan/limit_alert.h"
#include "filter/scan/scan_verdict.h"
#include "platform/tick_count.h"
#include "platform/unique_fd.h"

namespace {

// What a scan waits for clamd at most with MaxScanTime 0: as long as a clamdscan that
// does not end is given before it is killed.
constexpr std::chrono::seconds kLongestScan{120};

}  // namespace

bool ScanWithClamd(RawData* pRawData) {
  const uint32_t startTick = GetTickCount();
  SessionDebugMsg(pRawData, "DoVirusScan: use filename: %s for scanning", pRawData->szFilename);
  const uint32_t maxScanTime = RequestSettings(pRawData).MaxScanTime;
  // A point in time rather than a span, so the time spent opening the file counts too. The steady
  // clock keeps a change of the system time from moving it.
  const auto deadline = std::chrono::steady_clock::now() +
                        (maxScanTime > 0 ? std::chrono::seconds(maxScanTime) : kLongestScan);
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link; O_CLOEXEC
  // keeps the descriptor out of programs the process executes. file owns the descriptor and closes
  // it on every return.
  const platform::UniqueFd file(
      open(pRawData->szFilename, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (!file.valid()) {
    DebugMsg("DoVirusScan: error: the scan file %s cannot be opened: %s -> %s",
             pRawData->szFilename, std::strerror(errno), pRawData->szURL.c_str());
    return RecordScanFailure(pRawData, "ScanFileRead");
  }
  const ClamdScan scan = ScanOnClamdPool(file.get(), deadline);
  switch (scan.eOutcome) {
    case ClamdScan::Outcome::Clean:
      RecordScanClean(pRawData);
      DebugMsg("DoVirusScan: No virus detected. Scan takes: %u (ms) %s -> %s.",
               GetTickCount() - startTick, pRawData->szFilename, pRawData->szURL.c_str());
      return true;
    case ClamdScan::Outcome::Found:
      // With the daemon's AlertExceedsMax a scan stopped at a limit is "found" too.
      if (IsLimitAlert(scan.szName.c_str())) {
        // Returns before RecordVirusFound, so the name of a limit is not recorded as a virus.
        return RecordLimitsExceeded(pRawData, scan.szName.c_str(), startTick);
      }
      SessionDebugMsg(pRawData, "DoVirusScan: %s Virus found", scan.szName.c_str());
      RecordVirusFound(pRawData, scan.szName.c_str());
      return true;
    case ClamdScan::Outcome::Failed:
      break;
  }
  DebugMsg("DoVirusScan: error: clamd at %s: %s (%s). Scan takes %u (ms) %s -> %s",
           scan.szAddress.empty() ? "-" : scan.szAddress.c_str(), scan.szText.c_str(),
           scan.szReason.c_str(), GetTickCount() - startTick, pRawData->szFilename,
           pRawData->szURL.c_str());
  // The pool's reason becomes the name of the recorded failure.
  return RecordScanFailure(pRawData, scan.szReason.c_str());
}
