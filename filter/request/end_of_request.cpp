// SF_NOTIFY_END_OF_REQUEST: finishes a response that is still held and frees the
// request's record.
#include <cstring>

#include "filter/core/debug_msg.h"
#include "filter/core/request_log.h"
#include "filter/core/server_access.h"
#include "filter/request/request_record.h"
#include "filter/request/scan_and_refuse.h"
#include "filter/request/stages.h"
#include "platform/last_error.h"

namespace {

constexpr const char kStage[] = "OnEndOfRequest";

}  // namespace

DWORD OnEndOfRequest(HTTP_FILTER_CONTEXT* pfc) {
  if (pfc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return SF_STATUS_REQ_ERROR;
  }
  DisableNotifications(pfc, FILTER_DISABLE_DATA);
  auto* pRawData = static_cast<RawData*>(pfc->pFilterContext);
  if (pRawData == nullptr) {
    DebugOnlyMsg("OnEndOfRequest: NULL == pRawData  -> error");
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
  if (pRawData->eProgress == ResponseProgress::Released) {
    SessionDebugMsg(pRawData,
                    "OnEndOfRequest: ReleaseVirtualMemory as requested from last OnSendRawData "
                    "call and quit");
    // The closed scan file of a clean response that was released.
    DeleteScanFile(pRawData, kStage);
    FreeRequestRecord(pfc, pRawData, kStage);
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }

  // A complete scan file is scanned; one whose size disagrees with Content-Length is not.
  if (pRawData->pFile != nullptr) {
    DWORD status = SF_STATUS_REQ_NEXT_NOTIFICATION;
    if (pRawData->ContentSize != 0 && pRawData->ContentSize != pRawData->BytesWritten) {
      SessionDebugMsg(pRawData,
                      "OnEndOfRequest: error ContentSize: %u did not match BytesWritten %u",
                      pRawData->ContentSize, pRawData->BytesWritten);
    } else if (ScanAndRefuse(pfc, pRawData, kStage, false, &status)) {
      return status;
    }
  }
  // Whether or not it could be opened, the scan file goes now.
  DeleteScanFile(pRawData, kStage);

  SessionDebugMsg(pRawData, "OnEndOfRequest: sending data to the client");
  DWORD status = SF_STATUS_REQ_FINISHED;
  DWORD length = pRawData->dwBytesStored;
  if (pfc->WriteClient(pfc, pRawData->pBuffer, &length, 0)) {
    SessionDebugMsg(pRawData, "OnEndOfRequest: WriteClient succeeded");
  } else {
    char address[256] = {};
    DWORD size = 255;
    if (GetServerVariable(pfc, "REMOTE_ADDR", address, &size)) {
      address[size < sizeof address ? size : sizeof address - 1] = '\0';
    } else {
      DebugMsg("OnEndOfRequest: Error retrieving Server Variable REMOTE_ADDR");
      DebugOnlyMsg("OnEndOfRequest: we can follow because we set this variable to unknown");
      std::strcpy(address, "unknown");
    }
    SessionDebugMsg(pRawData, "OnEndOfRequest: Warning WriteClient to %s returns false.", address);
    status = SF_STATUS_REQ_ERROR;
  }
  SessionDebugMsg(pRawData, "OnEndOfRequest: ReleaseVirtualMemory");
  FreeRequestRecord(pfc, pRawData, kStage, true);
  return status;
}
