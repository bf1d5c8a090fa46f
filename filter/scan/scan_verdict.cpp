/*
 * Stores a scan's outcome in the request's record through eVerdict; the limit case logs its
 * details, then takes the general failure path.
 */
#include "filter/scan/scan_verdict.h"

#include <cstring>

#include "filter/core/debug_msg.h"
#include "platform/tick_count.h"

void RecordVirusFound(RawData* pRawData, const char* virusName) {
  pRawData->eVerdict = ScanVerdict::Infected;
  pRawData->bVirusFound = true;
  // One byte stays reserved for the terminator, so a longer name is cut; virusName must not be
  // null.
  const size_t length = strnlen(virusName, sizeof pRawData->szVirusName - 1);
  std::memcpy(pRawData->szVirusName, virusName, length);
  pRawData->szVirusName[length] = '\0';
}

void RecordScanClean(RawData* pRawData) { pRawData->eVerdict = ScanVerdict::Clean; }

bool RecordScanFailure(RawData* pRawData, const char* reason) {
  pRawData->eVerdict = ScanVerdict::Failed;
  pRawData->szScanFailure = reason;
  return false;
}

bool RecordLimitsExceeded(RawData* pRawData, const char* alert, uint32_t startTick) {
  DebugMsg(
      "DoVirusScan: error: the scan stopped at a limit (%s), the rest is not scanned. "
      "Scan takes %lu (ms) %s -> %s",
      alert, static_cast<unsigned long>(GetTickCount() - startTick), pRawData->szFilename,
      pRawData->szURL.c_str());
  // The alert text reaches only the log; the record gets the fixed reason, whichever limit was
  // hit.
  return RecordScanFailure(pRawData, kLimitsExceeded);
}
