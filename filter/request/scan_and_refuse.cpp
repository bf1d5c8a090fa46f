#include "filter/request/scan_and_refuse.h"

#include <cstdio>

#include "filter/core/debug_msg.h"
#include "filter/core/request_log.h"
#include "filter/request/access_denied_page.h"
#include "filter/request/detection_report.h"
#include "filter/request/request_record.h"
#include "filter/request/stages.h"
#include "filter/scan/virus_scan.h"
#include "platform/last_error.h"
#include "platform/tick_count.h"

bool ScanAndRefuse(HTTP_FILTER_CONTEXT* pfc, RawData* pRawData, const char* stage,
                   bool announceAbort, DWORD* status) {
  pRawData->bVirusFound = false;
  if (pRawData->pFile != nullptr) {
    std::fclose(pRawData->pFile);
    pRawData->pFile = nullptr;
  }
  const uint32_t startTick = GetTickCount();
  if (!DoVirusScan(pRawData)) DebugMsg("%s: error during the scan", stage);
  if (!pRawData->bVirusFound) return false;
  ReportScanDetection(pfc, pRawData, GetTickCount() - startTick);

  const ClientPage page = BuildAccessDeniedPage(pfc, pRawData, stage);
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
