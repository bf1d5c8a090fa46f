/*
 * Keeps the client of a held response supplied through requests to the host, with the record's
 * eTrickle as the state of the exchange. It leaves Off once, for Armed or Unsupported, and Armed
 * ends in Stopped; no path here leads back. FeedTrickle may be called for each held chunk, since
 * dwTrickleFed remembers how far the buffer was handed over. StopTrickle comes before the
 * remaining bytes are sent, because it settles dwBytesSent.
 */
#include "filter/request/trickle.h"

#include <algorithm>

#include "filter/core/debug_msg.h"
#include "filter/core/request_log.h"
#include "platform/held_response_trickle.h"
#include "platform/last_error.h"

namespace {

bool AskHost(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_TRICKLE* request) {
  request->cbSize = sizeof *request;
  return pfc->ServerSupportFunction(pfc, SF_REQ_TRICKLE_HELD_RESPONSE, request, 0, 0) != FALSE;
}

bool Arm(HTTP_FILTER_CONTEXT* pfc, RawData* pRawData, uint32_t seconds) {
  HTTP_FILTER_TRICKLE request{};
  request.dwAction = TRICKLE_ARM;
  // Saturates instead of wrapping: 4294968 s times 1000 would come out as 704 ms in 32 bits.
  request.dwAfterMs = seconds > UINT32_MAX / 1000 ? UINT32_MAX : seconds * 1000;
  request.dwEveryMs = kTrickleEveryMs;
  request.cbPiece = kTricklePieceBytes;
  if (!AskHost(pfc, &request)) {
    pRawData->eTrickle = TrickleState::Unsupported;
    SessionDebugMsg(pRawData, "OnSendRawData: the host cannot trickle held responses (%s)",
                    LastErrorText().c_str());
    return false;
  }
  pRawData->eTrickle = TrickleState::Armed;
  SessionDebugMsg(pRawData, "OnSendRawData: the client gets the first bytes after %u s of holding",
                  seconds);
  return true;
}

}  // namespace

// Whole-number division: a body under 100 bytes gets 0, 250000 bytes give 2500. With ContentSize 0
// the budget grows as more body is held.
uint32_t TrickleBudget(const RawData* pRawData) {
  const uint32_t body =
      pRawData->ContentSize != 0 ? pRawData->ContentSize : HeldBodyBytes(pRawData);
  return std::min(body / 100, kMostTrickledBodyBytes);
}

void FeedTrickle(HTTP_FILTER_CONTEXT* pfc, RawData* pRawData) {
  const uint32_t seconds = RequestSettings(pRawData).TrickleAfter;
  if (seconds == 0 || pRawData->eTrickle == TrickleState::Unsupported ||
      pRawData->eTrickle == TrickleState::Stopped) {
    return;
  }
  if (pRawData->eTrickle == TrickleState::Off && !Arm(pfc, pRawData, seconds)) return;
  if (pRawData->eProgress == ResponseProgress::Head ||
      pRawData->eProgress == ResponseProgress::Released) {
    return;
  }
  // Valid only past the Head check above: until then the length to subtract is not settled.
  const uint32_t inMemory = pRawData->dwBytesStored - pRawData->dwHeaderLength;
  // With a 400-byte head, 20000 body bytes in memory and a ContentSize of 1000000, the budget is
  // 10000 and may is 10400.
  const uint32_t may = pRawData->dwHeaderLength + std::min(TrickleBudget(pRawData), inMemory);
  if (may <= pRawData->dwTrickleFed) return;
  HTTP_FILTER_TRICKLE request{};
  request.dwAction = TRICKLE_FEED;
  request.pvData = pRawData->pBuffer + pRawData->dwTrickleFed;
  request.cbData = may - pRawData->dwTrickleFed;
  // Advances only when the host accepted the bytes, so a refused piece is offered again on the
  // next call.
  if (AskHost(pfc, &request)) pRawData->dwTrickleFed = may;
}

void StopTrickle(HTTP_FILTER_CONTEXT* pfc, RawData* pRawData) {
  if (pRawData->eTrickle != TrickleState::Armed) return;
  pRawData->eTrickle = TrickleState::Stopped;
  HTTP_FILTER_TRICKLE request{};
  request.dwAction = TRICKLE_STOP;
  if (!AskHost(pfc, &request)) {
    DebugMsg("OnSendRawData: error the host did not stop the trickle: %s", LastErrorText().c_str());
  }
  // The host's count is capped at what it was fed.
  pRawData->dwBytesSent = std::min(request.cbSent, pRawData->dwTrickleFed);
  if (pRawData->dwBytesSent > 0) {
    SessionDebugMsg(pRawData, "OnSendRawData: %u bytes went to the client while it was held",
                    pRawData->dwBytesSent);
  }
}
