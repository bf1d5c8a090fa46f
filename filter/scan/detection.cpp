// A detection: the record's verdict, and the event queued for the working thread.
#include <cctype>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "filter/core/debug_msg.h"
#include "filter/core/request_log.h"
#include "filter/core/server_access.h"
#include "filter/scan/virus_scan.h"
#include "filter/worker/working_queue.h"
#include "platform/hex_digit.h"
#include "platform/tick_count.h"

namespace {

// N comes from the array itself. Longer text is cut to N - 1 characters, so the terminator has its
// place; source must not be null.
template <size_t N>
void CopyText(char (&target)[N], const char* source) {
  size_t length = strnlen(source, N - 1);
  std::memcpy(target, source, length);
  target[length] = '\0';
}

}  // namespace

// Decodes in place and in one pass: each step writes one character for one or three read, so out
// never overtakes in. "a%20b" becomes "a b", "%2541" becomes "%41" and not "A", and an incomplete
// escape such as "100%" stays as it is.
void DecodeURL(char* text) {
  if (text == nullptr) return;
  char* out = text;
  for (const char* in = text; *in != '\0'; ++out) {
    int high = in[0] == '%' ? HexDigit(in[1]) : -1;
    // in[2] is read only after in[1] proved to be a hex digit, so the look-ahead cannot pass the
    // terminator.
    int low = high >= 0 ? HexDigit(in[2]) : -1;
    if (low >= 0) {
      *out = static_cast<char>(high * 16 + low);
      in += 3;
    } else {
      *out = *in++;
    }
  }
  *out = '\0';
}

void HandleDetection(HTTP_FILTER_CONTEXT* pfc, RawData* pRawData, const char* virusName,
                     uint32_t startTick) {
  // Taken first, so that the logging and queueing below do not count as scan time.
  const uint32_t duration = GetTickCount() - startTick;
  pRawData->bVirusFound = true;
  CopyText(pRawData->szVirusName, virusName);
  SessionDebugMsg(pRawData, "DoVirusScan: start push the information to the queue");

  DetectionRecord detection;
  CopyText(detection.szURL, pRawData->szURL);
  // Works on the event's own copy; szURI below takes the URL with its escapes still in place.
  DecodeURL(detection.szURL);
  detection.szURI = pRawData->szURL;
  detection.szVirusName = pRawData->szVirusName;
  detection.lTime = static_cast<int32_t>(std::time(nullptr));
  // These stand when the client's data cannot be read.
  CopyText(detection.szRemoteUser, "unknown");
  CopyText(detection.szRemoteAddr, "unknown");

  char user[512] = {};
  char address[512] = {};
  // One byte less than the zeroed buffer, which keeps a terminator at its end.
  DWORD userSize = sizeof user - 1;
  DWORD addressSize = sizeof address - 1;
  if (GetClientInformation(pfc, user, &userSize, address, &addressSize)) {
    CopyText(detection.szRemoteUser, user);
    CopyText(detection.szRemoteAddr, address);
  }
  DebugMsg("DoVirusScan: Virus detected. Scan takes: %u (ms). %s %s %s -> %s.", duration, address,
           user, pRawData->szVirusName, pRawData->szURL);

  // Queued under the queue's lock; when no record can be allocated nothing is queued.
  auto queued = std::unique_ptr<DetectionRecord>(new (std::nothrow) DetectionRecord());
  if (queued) {
    *queued = std::move(detection);
    WorkingQueue.Append(std::move(queued));
  }
  SessionDebugMsg(pRawData, "DoVirusScan: end push the information to the queue");
}
