// SF_NOTIFY_END_OF_REQUEST: finishes a response that is still held and frees the
// request's record.
#include <cstring>

#include "filter/core/debug_msg.h"
#include "filter/core/request_log.h"
#include "filter/core/server_access.h"
#include "filter/request/held_response.h"
#include "filter/request/request_record.h"
#include "filter/request/scan_and_refuse.h"
#include "filter/request/scan_file.h"
#include "filter/request/stages.h"
#include "filter/request/trickle.h"
#include "filter/scan/content_decoding.h"
#include "filter/scan/response_analysis.h"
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
  if (pRawData->pBuffer == nullptr) {
    // Made by the request-header stage for the client's Range; no response came.
    FreeRequestRecord(pfc, pRawData, kStage);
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

  // The analysis never came to a verdict (a head that never ended, a coded body too short
  // to decode), but more is held than it needs: the held bytes are scanned as they are.
  if (pRawData->eProgress != ResponseProgress::Streaming &&
      pRawData->dwBytesStored - pRawData->dwHeaderLength > kMagicAnalysisBytes) {
    SessionDebugMsg(pRawData, "OnEndOfRequest: the analysis did not decide, %u bytes are scanned",
                    pRawData->dwBytesStored - pRawData->dwHeaderLength);
    pRawData->eProgress = ResponseProgress::Streaming;
    if (pRawData->pDecoder != nullptr && !pRawData->pDecoder->Complete() &&
        pRawData->szIncompleteScan.empty()) {
      pRawData->szIncompleteScan = "DecodingIncomplete";  // a coded body cut short
    }
    ScanBodyAsItIs(pRawData);
    if (!OpenScanFile(pRawData, kStage)) {
      DeleteScanFile(pRawData, kStage);
      DWORD status = SF_STATUS_REQ_NEXT_NOTIFICATION;
      if (RefuseUnscanned(pfc, pRawData, kStage, &status)) return status;
    }
  }
  // What reached the scan file is scanned, also when the body ended before its
  // Content-Length: a short body is delivered as it is held, so it is scanned as it is.
  if (pRawData->eProgress == ResponseProgress::Streaming && pRawData->pFile != nullptr) {
    const uint32_t body = HeldBodyBytes(pRawData);
    if (pRawData->ContentSize != 0 && pRawData->ContentSize != body) {
      SessionDebugMsg(pRawData,
                      "OnEndOfRequest: error ContentSize: %u did not match BytesWritten %u",
                      pRawData->ContentSize, body);
    }
    DWORD status = SF_STATUS_REQ_NEXT_NOTIFICATION;
    if (ScanAndRefuse(pfc, pRawData, kStage, false, &status)) return status;
  }
  DeleteScanFile(pRawData, kStage);

  SessionDebugMsg(pRawData, "OnEndOfRequest: sending data to the client");
  DWORD status = SF_STATUS_REQ_FINISHED;
  StopTrickle(pfc, pRawData);
  if (WriteHeldBytes(pfc, pRawData, pRawData->dwBytesSent,
                     static_cast<uint64_t>(pRawData->dwBytesStored) + pRawData->dwBytesSpilled,
                     kStage)) {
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
