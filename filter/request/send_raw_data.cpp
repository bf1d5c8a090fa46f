// SF_NOTIFY_SEND_RAW_DATA: holds the response, analyses it, writes its body to the
// scan file and scans it once the body is complete.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include "filter/core/debug_msg.h"
#include "filter/core/filter_counters.h"
#include "filter/core/request_log.h"
#include "filter/core/response_buffer.h"
#include "filter/core/server_access.h"
#include "filter/core/settings.h"
#include "filter/request/client_range.h"
#include "filter/request/detection_report.h"
#include "filter/request/held_response.h"
#include "filter/request/request_record.h"
#include "filter/request/scan_and_refuse.h"
#include "filter/request/scan_file.h"
#include "filter/request/stages.h"
#include "filter/request/trickle.h"
#include "filter/scan/response_analysis.h"
#include "platform/last_error.h"
#include "platform/tick_count.h"

namespace {

constexpr const char kStage[] = "OnSendRawData";

// Ends the request from this stage: notifications in mask off, scan file and buffer
// gone, record freed.
void EndRequestEarly(HTTP_FILTER_CONTEXT* pfc, RawData* pRawData, DWORD mask) {
  DisableNotifications(pfc, mask);
  DeleteScanFile(pRawData, kStage);
  FreeRequestRecord(pfc, pRawData, kStage);
}

// The client is gone while the held response went out: the request ends with the host's
// last error.
DWORD ClientGone(RawData* pRawData) {
  SessionDebugMsg(pRawData, "OnSendRawData: the held response could not be sent: %s",
                  LastErrorText().c_str());
  return SF_STATUS_REQ_ERROR;
}

// Every held byte goes to the server, rest (the chunk's bytes held nowhere) behind them;
// later chunks flow on untouched.
DWORD PassThrough(HTTP_FILTER_CONTEXT* pfc, RawData* pRawData, HTTP_FILTER_RAW_DATA* pRaw,
                  ChunkRest rest) {
  pRawData->eProgress = ResponseProgress::Released;
  pRawData->pDecoder.reset();
  DisableNotifications(pfc, FILTER_DISABLE_RAW);
  if (!ReleaseHeldData(pRawData, pfc, pRaw, kStage, rest)) return ClientGone(pRawData);
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

// The response was to be scanned and cannot be: refused or released as OnScanFailure
// says.
DWORD Unscanned(HTTP_FILTER_CONTEXT* pfc, RawData* pRawData, HTTP_FILTER_RAW_DATA* pRaw,
                ChunkRest rest) {
  DeleteScanFile(pRawData, kStage);
  DWORD status = SF_STATUS_REQ_NEXT_NOTIFICATION;
  if (RefuseUnscanned(pfc, pRawData, kStage, &status)) return status;
  return PassThrough(pfc, pRawData, pRaw, rest);
}

// The record, made on the request's first chunk. Null when the request was ended
// (the result is then in *status).
RawData* CreateRequestRecord(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* pRaw, DWORD* status) {
  *status = SF_STATUS_REQ_NEXT_NOTIFICATION;
  // The request-header stage may have made it already, for the client's Range.
  auto* pRawData = static_cast<RawData*>(pfc->pFilterContext);
  if (pRawData == nullptr) {
    DebugOnlyMsg("OnSendRawData: malloc %zu bytes for pfc->pFilterContext", sizeof(RawData));
    pRawData = new (std::nothrow) RawData();
    pfc->pFilterContext = pRawData;
  }
  if (pRawData == nullptr) {
    DebugMsg("OnSendRawData: Error AllocMem ERROR_NOT_ENOUGH_MEMORY");
    DisableNotifications(pfc, FILTER_DISABLE_DATA);
    return nullptr;
  }
  if (ReserveVirtualMemory(pRawData) == 0) {
    DebugMsg("OnSendRawData: Error ReserveVirtualMemory reserve");
    EndRequestEarly(pfc, pRawData, FILTER_DISABLE_DATA);
    return nullptr;
  }
  pRawData->dwReserved = pRaw->dwReserved;
  pRawData->dwStartTick = GetTickCount();
  pRawData->dwPagesCommitted = 0;

  // The response to HEAD has no body; an unreadable method leaves it watched as any other.
  char method[16] = {};
  DWORD methodSize = sizeof method;
  pRawData->bHeadRequest = GetServerVariable(pfc, "REQUEST_METHOD", method, &methodSize) &&
                           strcasecmp(method, "HEAD") == 0;

  char address[256] = {};
  DWORD size = 255;
  if (!GetServerVariable(pfc, "REMOTE_ADDR", address, &size)) {
    DebugMsg("OnSendRawData: Error retrieving Server Variable REMOTE_ADDR");
    DebugOnlyMsg("OnSendRawData: we can follow because this variable is not used later");
  } else {
    address[size < sizeof address ? size : sizeof address - 1] = '\0';
    DebugOnlyMsg("OnSendRawData: REMOTE_ADDR: %s", address);
    pRawData->bSessionDebug =
        FindNoCase(address, RequestSettings(pRawData).SessionDebugForIP.c_str(),
                   std::strlen(address)) >= 0;
  }
  SessionDebugMsg(pRawData, "OnSendRawData: Session Debug: %s",
                  pRawData->bSessionDebug ? "enabled" : "off");

  std::string url;
  if (!GetServerVariableText(pfc, "HTTP_PROXY_URI", &url)) {
    DebugMsg("OnSendRawData: Error retrieving Server Variable HTTP_PROXY_URI");
    // Unwatched, the response would pass unscanned: it is refused.
    pRawData->szURL = "unknown";
    CountScanFailure("UrlUnreadable");
    RefuseHeldResponse(pfc, pRawData, kStage, UnscannedName("UrlUnreadable").c_str(), status);
    return nullptr;
  }
  for (char& c : url) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  SessionDebugMsg(pRawData, "OnSendRawData: HTTP_PROXY_URI (%zu) -> %s", url.size() + 1,
                  url.c_str());
  pRawData->szURL = std::move(url);
  return pRawData;
}

// The bytes of the chunk the buffer takes now: until the head has ended, up to the
// memory part (a head larger than that whole); then the head and kBodyBytesInMemory body
// bytes; once the body outgrew them, nothing.
uint32_t MemoryRoom(const RawData* pRawData) {
  if (BodySpilled(pRawData)) return 0;
  if (pRawData->eProgress == ResponseProgress::Head) {
    return pRawData->dwBytesStored < kBodyBytesInMemory
               ? kBodyBytesInMemory - pRawData->dwBytesStored
               : UINT32_MAX;
  }
  const uint64_t limit = static_cast<uint64_t>(pRawData->dwHeaderLength) + kBodyBytesInMemory;
  return pRawData->dwBytesStored < limit ? static_cast<uint32_t>(limit - pRawData->dwBytesStored)
                                         : 0;
}

enum class Held { kYes, kTooLarge, kFault };

// Appends to the buffer what it takes of the chunk's rest; *rest keeps the other bytes.
Held HoldInMemory(RawData* pRawData, ChunkRest* rest) {
  const uint32_t count = std::min(rest->cbBytes, MemoryRoom(pRawData));
  if (static_cast<uint64_t>(pRawData->dwBytesStored) + count > pRawData->dwBufferSize) {
    return Held::kTooLarge;
  }
  const uint32_t end = pRawData->dwBytesStored + count;
  if (!CommitPagesForCopy(pRawData, end)) return Held::kFault;
  const bool copied = platform::Guarded(
      [&] {
        if (count > 0) {
          std::memcpy(pRawData->pBuffer + pRawData->dwBytesStored, rest->pBytes, count);
        }
        pRawData->dwBytesStored = end;
        if (count > 0 && SessionDebugOn(pRawData)) {
          char percent[64];
          std::snprintf(percent, sizeof percent, "%.2Lf",
                        static_cast<long double>(pRawData->dwBytesStored) /
                            RequestSettings(pRawData).MaxSizeForScanning * 100);
          DebugMsg("OnSendRawData: %u bytes stored in buffer (%s percent)", pRawData->dwBytesStored,
                   percent);
        }
      },
      CopyFaultFilter, [] {});
  if (!copied) return Held::kFault;
  rest->pBytes += count;
  rest->cbBytes -= count;
  return Held::kYes;
}

// The body is complete in the scan file: scan it, then release or refuse.
DWORD ScanNow(HTTP_FILTER_CONTEXT* pfc, RawData* pRawData, HTTP_FILTER_RAW_DATA* pRaw) {
  DWORD status = SF_STATUS_REQ_NEXT_NOTIFICATION;
  if (ScanAndRefuse(pfc, pRawData, kStage, true, &status)) return status;
  // Clean: the response goes out now, or the part of it the client asked for. Its scan
  // file, closed, is deleted at the end of the request, so that the client need not wait
  // for the file system to drop it.
  if (!BodySpilled(pRawData)) {
    const DWORD result = PassThrough(pfc, pRawData, pRaw, {});
    AnswerClientRange(pRawData, pRaw);
    return result;
  }
  StopTrickle(pfc, pRawData);
  const std::optional<RangeAnswer> answer = ClientRangeAnswer(pRawData);
  if (!answer) return PassThrough(pfc, pRawData, pRaw, {});
  pRawData->eProgress = ResponseProgress::Released;
  pRawData->pDecoder.reset();
  DisableNotifications(pfc, FILTER_DISABLE_RAW);
  pRaw->cbInData = 0;
  DWORD length = static_cast<DWORD>(answer->szHead.size());
  const uint64_t first = static_cast<uint64_t>(pRawData->dwHeaderLength) + answer->dwFirst;
  if (!pfc->WriteClient(pfc, const_cast<char*>(answer->szHead.data()), &length, 0) ||
      !WriteHeldBytes(pfc, pRawData, first, first + answer->dwLength, kStage)) {
    return ClientGone(pRawData);
  }
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

}  // namespace

DWORD OnSendRawData(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* pRaw) {
  if (pfc == nullptr || pRaw == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return SF_STATUS_REQ_ERROR;
  }
  auto* pRawData = static_cast<RawData*>(pfc->pFilterContext);
  if (pRawData == nullptr || pRawData->pBuffer == nullptr) {
    DWORD status = SF_STATUS_REQ_NEXT_NOTIFICATION;
    pRawData = CreateRequestRecord(pfc, pRaw, &status);
    if (pRawData == nullptr) return status;
  }
  // Held data is released once; should the server still send chunks after that, they
  // flow on untouched.
  if (pRawData->eProgress == ResponseProgress::Released) return SF_STATUS_REQ_NEXT_NOTIFICATION;

  SessionDebugMsg(pRawData, "OnSendRawData: %d new bytes received",
                  static_cast<int>(pRaw->cbInData));
  ChunkRest rest{static_cast<const uint8_t*>(pRaw->pvInData), pRaw->cbInData};
  // The head decides first (the size limit counts only the body that follows it); the
  // buffer takes what more of the chunk it can hold once the head is known.
  for (;;) {
    const Held held = HoldInMemory(pRawData, &rest);
    if (held == Held::kTooLarge) {
      DebugMsg(
          "OnSendRawData: error disable all notification, because data greater as the "
          "VirtualMemory buffer ");
      EndRequestEarly(pfc, pRawData, FILTER_DISABLE_DATA);
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return SF_STATUS_REQ_ERROR;
    }
    if (held == Held::kFault) {
      SessionDebugMsg(pRawData,
                      "OnSendRawData: PageFaultExceptionFilter raised an big exception!  -> error");
      EndRequestEarly(pfc, pRawData, FILTER_DISABLE_DATA);
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return SF_STATUS_REQ_ERROR;
    }
    if (pRawData->eProgress != ResponseProgress::Head) break;
    if (AnalyseDataForPhaseOne(pRawData)) {
      if (!pRawData->bScanNeeded) {
        SessionDebugMsg(pRawData,
                        "OnSendRawData: disable all SF_NOTIFY_SEND_RAW_DATA notification, because "
                        "Status Code or download is greater as configured");
        return PassThrough(pfc, pRawData, pRaw, rest);
      }
      pRawData->eProgress = ResponseProgress::Magic;
    }
    if (rest.cbBytes == 0) break;
  }
  if (static_cast<uint64_t>(HeldBodyBytes(pRawData)) + rest.cbBytes >
      RequestSettings(pRawData).MaxSizeForScanning) {
    SessionDebugMsg(pRawData,
                    "OnSendRawData: disable all SF_NOTIFY_SEND_RAW_DATA notification, because "
                    "download is greater as configured");
    pRawData->bVirusFound = false;
    DeleteScanFile(pRawData, kStage);
    return PassThrough(pfc, pRawData, pRaw, rest);
  }

  switch (pRawData->eProgress) {
    case ResponseProgress::Head:
      break;  // the head goes on in a later chunk
    case ResponseProgress::Magic:
      if (!AnalyseDataForPhaseTwo(pRawData)) {
        if (!pRawData->bScanNeeded) {
          SessionDebugMsg(pRawData,
                          "OnSendRawData: disable all SF_NOTIFY_SEND_RAW_DATA notification, "
                          "because of the type of content");
          return PassThrough(pfc, pRawData, pRaw, rest);
        }
        if (rest.cbBytes == 0) break;  // fewer than 50 (decoded) body bytes yet
        // The memory part is full before the analysis could decide: scanned, as what
        // cannot be classified is.
        SessionDebugMsg(pRawData,
                        "OnSendRawData: the analysis did not decide within %u body bytes, the "
                        "body is scanned",
                        pRawData->dwBytesStored - pRawData->dwHeaderLength);
      }
      // The scan file receives the body held so far, this chunk's part included.
      pRawData->eProgress = ResponseProgress::Streaming;
      if (!OpenScanFile(pRawData, kStage, &rest)) return Unscanned(pfc, pRawData, pRaw, rest);
      break;
    case ResponseProgress::Streaming:
      // Each later chunk goes into the scan file whole (decoded, for a coded body).
      SessionDebugMsg(pRawData, "OnSendRawData: write %u bytes to file.", pRaw->cbInData);
      if (!WriteHeldBody(pRawData, kStage, &rest)) return Unscanned(pfc, pRawData, pRaw, rest);
      break;
    case ResponseProgress::Released:
      break;  // returned above, before the chunk was held
  }

  // The scan runs once the body is complete (for a coded body its bytes as they came).
  if (pRawData->eProgress != ResponseProgress::Streaming || pRawData->ContentSize == 0 ||
      pRawData->ContentSize != HeldBodyBytes(pRawData)) {
    FeedTrickle(pfc, pRawData);
    pRaw->cbInData = 0;
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
  return ScanNow(pfc, pRawData, pRaw);
}
