/*
 * Sends a held response that may lie partly in the buffer and partly in a spill file.
 * ReleaseHeldData chooses between handing the buffer to the host and writing to the client;
 * WriteHeldBytes does the writing, and the end-of-request stage also calls it directly, after
 * StopTrickle. Offsets count from the first byte of the head.
 */
#include "filter/request/held_response.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "filter/core/debug_msg.h"
#include "filter/core/request_log.h"
#include "filter/request/trickle.h"
#include "platform/last_error.h"
#include "platform/tick_count.h"

namespace {

bool Write(HTTP_FILTER_CONTEXT* pfc, const uint8_t* bytes, uint64_t count) {
  DWORD length = static_cast<DWORD>(count);
  return pfc->WriteClient(pfc, const_cast<uint8_t*>(bytes), &length, 0) != FALSE;
}

// Reads count bytes at offset; false on an error or an early end of the file.
bool ReadWhole(int fd, uint8_t* buffer, size_t count, off_t offset) {
  while (count > 0) {
    const ssize_t got = pread(fd, buffer, count, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // An early end of the file sets no errno, but the caller turns errno into the error it logs.
      if (got == 0) errno = ENODATA;
      return false;
    }
    buffer += got;
    count -= static_cast<size_t>(got);
    offset += got;
  }
  return true;
}

}  // namespace

bool WriteHeldBytes(HTTP_FILTER_CONTEXT* pfc, RawData* pRawData, uint64_t from, uint64_t to,
                    const char* stage) {
  const uint64_t stored = pRawData->dwBytesStored;
  if (from < stored) {
    const uint64_t end = std::min(to, stored);
    if (!Write(pfc, pRawData->pBuffer + from, end - from)) return false;
    from = end;
  }
  // The file holds the body from its first byte. The buffer's own bytes have gone out:
  // it takes the pieces.
  const size_t piece = pRawData->dwBytesStored;
  while (from < to) {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(to - from, piece));
    // Offsets here include the head, while the file has only the body. With a 300-byte head, 1000
    // bytes stored and 2500 spilled, the buffer goes out first, then pieces of 1000, 1000 and 500
    // from file offsets 700, 1700 and 2700.
    if (!ReadWhole(pRawData->spillFile.get(), pRawData->pBuffer, count,
                   static_cast<off_t>(from - pRawData->dwHeaderLength))) {
      SetLastErrorFromErrno();
      DebugMsg("%s: error reading the held body from the scan folder: %s: %s", stage,
               LastErrorText().c_str(), pRawData->szURL.c_str());
      return false;
    }
    if (!Write(pfc, pRawData->pBuffer, count)) return false;
    from += count;
  }
  return true;
}

bool ReleaseHeldData(RawData* pRawData, HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* pRaw,
                     const char* stage, ChunkRest rest) {
  // Stopped before dwBytesSent is read, so that the count no longer grows and no byte goes out
  // twice.
  StopTrickle(pfc, pRawData);
  const uint32_t sent = pRawData->dwBytesSent;
  bool released = true;
  // The notification carries one contiguous block, so the buffer can be handed over only when
  // nothing lies outside it.
  if (!BodySpilled(pRawData) && rest.cbBytes == 0) {
    pRaw->pvInData = pRawData->pBuffer + sent;
    pRaw->cbInData = pRawData->dwBytesStored - sent;
    pRaw->cbInBuffer = pRawData->dwBufferSize - sent;
  } else {
    released = WriteHeldBytes(
        pfc, pRawData, sent,
        static_cast<uint64_t>(pRawData->dwBytesStored) + pRawData->dwBytesSpilled, stage);
    // The rest is not copied, so its bytes must stay valid until the host has taken the
    // notification's data.
    pRaw->pvInData = const_cast<uint8_t*>(rest.pBytes);
    pRaw->cbInData = released ? rest.cbBytes : 0;
    pRaw->cbInBuffer = rest.cbBytes;
  }
  DebugOnlyMsg("OnSendRawData: TimeForProcessing %d ms",
               static_cast<int>(GetTickCount() - pRawData->dwStartTick));
  return released;
}
