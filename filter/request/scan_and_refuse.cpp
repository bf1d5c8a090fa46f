/*
 * Turns a held response into one of two outcomes: false leaves the record alive for the stage to
 * go on with, true means the record is freed and *status holds the stage's result. ScanAndRefuse
 * scans the file, scans the body again as it came when its decoding broke down, and then acts on
 * the verdict. An infection goes to RefuseHeld; a failed or missing verdict goes to
 * RefuseUnscanned, which refuses or delivers as OnScanFailure says. After true, a caller must not
 * touch pRawData.
 */
#include "filter/request/scan_and_refuse.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "filter/core/debug_msg.h"
#include "filter/core/filter_counters.h"
#include "filter/core/request_log.h"
#include "filter/core/settings.h"
#include "filter/request/access_denied_page.h"
#include "filter/request/detection_report.h"
#include "filter/request/request_record.h"
#include "filter/request/scan_file.h"
#include "filter/request/stages.h"
#include "filter/request/trickle.h"
#include "filter/scan/content_decoding.h"
#include "filter/scan/scan_verdict.h"
#include "filter/scan/virus_scan.h"
#include "platform/last_error.h"
#include "platform/tick_count.h"

namespace {

// Sends the access-denied page naming infectionName in place of the held response and
// frees the record; true with the stage's result in *status.
bool RefuseHeld(HTTP_FILTER_CONTEXT* pfc, RawData* pRawData, const char* stage,
                const char* infectionName, bool announceAbort, DWORD* status) {
  StopTrickle(pfc, pRawData);
  if (pRawData->dwBytesSent > 0) {
    // The client has the head and the first bytes: no page can follow, the response is
    // cut short and never complete.
    DebugMsg("%s: %u bytes of the response had reached the client, its connection is cut (%s): %s",
             stage, pRawData->dwBytesSent, infectionName, pRawData->szURL.c_str());
    DisableNotifications(pfc, FILTER_DISABLE_DATA);
    FreeRequestRecord(pfc, pRawData, stage);
    SetLastError(ERROR_VIRUS_INFECTED);
    *status = SF_STATUS_REQ_ERROR;
    return true;
  }
  // Built while the record is still alive, since infectionName may point to the record's own
  // szVirusName.
  const ClientPage page = BuildAccessDeniedPage(pfc, pRawData, stage, infectionName);
  if (!page) {
    DebugMsg("%s: error lpBuffer is empty", stage);
    DisableNotifications(pfc, FILTER_DISABLE_DATA);
  } else {
    if (announceAbort) {
      SessionDebugMsg(pRawData, "%s: request aborted, because of a scanned virus URL", stage);
    }
    DisableNotifications(pfc, FILTER_DISABLE_DATA);
    SendAccessDeniedPage(pfc, pRawData, stage, page);
  }
  DeleteScanFile(pRawData, stage);
  FreeRequestRecord(pfc, pRawData, stage);
  if (!page) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    *status = SF_STATUS_REQ_ERROR;
  } else {
    *status = SF_STATUS_REQ_FINISHED;
  }
  return true;
}

// Closes the scan file; a close that fails may have lost written bytes.
bool CloseScanFile(RawData* pRawData, const char* stage) {
  // Null when OpenScanFileAsItIs took over the complete spill file, which gives the record a name
  // but no stream: there is nothing to close and the scan goes ahead.
  if (pRawData->pFile == nullptr) return true;
  const bool closed = std::fclose(pRawData->pFile) == 0;
  pRawData->pFile = nullptr;
  if (closed) return true;
  DebugMsg("%s: error closing the scan file %s: %s", stage, pRawData->szFilename,
           std::strerror(errno));
  return RecordScanFailure(pRawData, "ScanFileWrite");
}

// Closes the scan file and scans it; the verdict is the record's.
void ScanTheFile(RawData* pRawData, const char* stage) {
  // A failed close skips DoVirusScan, because a file that may lack bytes cannot give a clean
  // verdict.
  if (!CloseScanFile(pRawData, stage) || !DoVirusScan(pRawData)) {
    DebugMsg("%s: error during the scan", stage);
  }
}

}  // namespace

bool RefuseHeldResponse(HTTP_FILTER_CONTEXT* pfc, RawData* pRawData, const char* stage,
                        const char* infectionName, DWORD* status) {
  return RefuseHeld(pfc, pRawData, stage, infectionName, false, status);
}

bool ScanAndRefuse(HTTP_FILTER_CONTEXT* pfc, RawData* pRawData, const char* stage,
                   bool announceAbort, DWORD* status) {
  pRawData->bVirusFound = false;
  const uint32_t startTick = GetTickCount();
  const auto start = std::chrono::steady_clock::now();
  if (pRawData->pDecoder != nullptr && !pRawData->pDecoder->Complete()) {
    SessionDebugMsg(pRawData, "%s: the coded body ends before its data does", stage);
    if (pRawData->szIncompleteScan.empty()) pRawData->szIncompleteScan = "DecodingIncomplete";
  }
  ScanTheFile(pRawData, stage);
  if (pRawData->eVerdict == ScanVerdict::Clean && pRawData->bScanBodyToo) {
    // What decoded is clean; the body as it came is what a client that does not decode
    // keeps.
    pRawData->bScanBodyToo = false;
    // Must precede OpenScanFileAsItIs, which overwrites szFilename: the name of the decoded file
    // would be lost and the file left in the folder.
    DeleteScanFile(pRawData, stage);
    ScanBodyAsItIs(pRawData);
    // WriteScanFile adds to this count, so the second file starts from zero: 300 decoded bytes
    // followed by a 100-byte body give 100, not 400.
    pRawData->BytesWritten = 0;
    if (OpenScanFileAsItIs(pRawData, stage)) ScanTheFile(pRawData, stage);
  }
  // A clean result for part of the content is recorded as a failed scan; an infection found in
  // that part keeps its verdict.
  if (pRawData->eVerdict == ScanVerdict::Clean && !pRawData->szIncompleteScan.empty()) {
    DebugMsg("%s: what could be scanned is clean, but the scan could not see the whole content",
             stage);
    RecordScanFailure(pRawData, pRawData->szIncompleteScan.c_str());
  }
  // Counted once per response, after any second scan: a 30 ms scan of the decoded file and a 20 ms
  // scan of the body count as one verdict of at least 50 ms.
  CountScanVerdict(pRawData->eVerdict, std::chrono::duration_cast<std::chrono::microseconds>(
                                           std::chrono::steady_clock::now() - start));
  switch (pRawData->eVerdict) {
    case ScanVerdict::Clean:
      return false;
    case ScanVerdict::Infected:
      // Comes before RefuseHeld, which frees the record that the report is given.
      ReportScanDetection(pfc, pRawData, GetTickCount() - startTick);
      return RefuseHeld(pfc, pRawData, stage, pRawData->szVirusName, announceAbort, status);
    // A missing verdict is handled like a failed one, never as clean.
    case ScanVerdict::None:
    case ScanVerdict::Failed:
      break;
  }
  return RefuseUnscanned(pfc, pRawData, stage, status);
}

bool RefuseUnscanned(HTTP_FILTER_CONTEXT* pfc, RawData* pRawData, const char* stage,
                     DWORD* status) {
  if (pRawData->szScanFailure.empty()) pRawData->szScanFailure = "NoVerdict";
  CountScanFailure(pRawData->szScanFailure);
  const std::string name = UnscannedName(pRawData->szScanFailure);
  const bool refuse = RequestSettings(pRawData).OnScanFailure == ScanFailureAction::Refuse;
  DebugMsg("%s: scan failed (%s), the response is %s: %s", stage, pRawData->szScanFailure.c_str(),
           refuse ? "refused" : "delivered unscanned", pRawData->szURL.c_str());
  if (refuse) return RefuseHeld(pfc, pRawData, stage, name.c_str(), false, status);
  ReportUnscannedDelivery(pfc, pRawData);
  return false;
}
