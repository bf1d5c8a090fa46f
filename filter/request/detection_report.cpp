/*
 * Turns a detection, or a delivery without a scan, into a record and appends it to the working
 * queue. Both report functions go through BuildResponseRecord, which decodes a copy of the URL,
 * and BuildDetectionRecord, which adds the time and the client. The queue then owns the record, so
 * everything has to be set before QueueDetection is called.
 */
#include "filter/request/detection_report.h"

#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "filter/core/debug_msg.h"
#include "filter/core/decode_url.h"
#include "filter/core/request_log.h"
#include "filter/core/server_access.h"
#include "filter/worker/working_queue.h"

namespace {

template <size_t N>
void CopyText(char (&target)[N], const char* source) {
  // Overlong text is cut so that the terminator fits: a target of 513 bytes takes 512 characters.
  size_t length = strnlen(source, N - 1);
  std::memcpy(target, source, length);
  target[length] = '\0';
}

// The record of a detection (or an unscanned delivery) of the record's response.
DetectionRecord BuildResponseRecord(HTTP_FILTER_CONTEXT* pfc, const RawData* pRawData,
                                    const std::string& name, DetectionClient* client) {
  // DecodeURL changes its argument in place, so it gets a local copy; the undecoded URL is still
  // needed as szURI.
  char url[sizeof DetectionRecord::szURL];
  CopyText(url, pRawData->szURL.c_str());
  DecodeURL(url);
  return BuildDetectionRecord(pfc, url, pRawData->szURL, name, client);
}

}  // namespace

DetectionRecord BuildDetectionRecord(HTTP_FILTER_CONTEXT* pfc, const char* decodedUrl,
                                     const std::string& uri, const std::string& virusName,
                                     DetectionClient* client) {
  DetectionRecord record;
  CopyText(record.szURL, decodedUrl);
  record.szURI = uri;
  record.szVirusName = virusName;
  record.lTime = static_cast<int64_t>(std::time(nullptr));
  // These defaults stand unless the client lookup succeeds as a whole; *client does not receive
  // them.
  CopyText(record.szRemoteUser, "unknown");
  CopyText(record.szRemoteAddr, "unknown");
  // The last byte of each array is not offered, so the zero from DetectionClient's initialiser
  // stays there as terminator.
  DWORD userSize = sizeof client->szRemoteUser - 1;
  DWORD addressSize = sizeof client->szRemoteAddr - 1;
  if (GetClientInformation(pfc, client->szRemoteUser, &userSize, client->szRemoteAddr,
                           &addressSize)) {
    CopyText(record.szRemoteUser, client->szRemoteUser);
    CopyText(record.szRemoteAddr, client->szRemoteAddr);
  }
  return record;
}

void QueueDetection(DetectionRecord record) {
  try {
    WorkingQueue.Append(std::make_unique<DetectionRecord>(std::move(record)));
  } catch (const std::bad_alloc&) {
    // No memory for the record or its place in the queue: nothing is queued.
  }
}

void ReportScanDetection(HTTP_FILTER_CONTEXT* pfc, const RawData* pRawData, uint32_t scanTime) {
  SessionDebugMsg(pRawData, "DoVirusScan: start push the information to the queue");
  DetectionClient client;
  DetectionRecord record = BuildResponseRecord(pfc, pRawData, pRawData->szVirusName, &client);
  // Logged after the record is built, because that step fills client. Where the record says
  // "unknown", this line shows what was actually read, possibly nothing.
  DebugMsg("DoVirusScan: Virus detected. Scan takes: %u (ms). %s %s %s -> %s.", scanTime,
           client.szRemoteAddr, client.szRemoteUser, pRawData->szVirusName,
           pRawData->szURL.c_str());
  QueueDetection(std::move(record));
  SessionDebugMsg(pRawData, "DoVirusScan: end push the information to the queue");
}

// A reason of "TooLarge" gives "Torvane.NotScanned.TooLarge".
std::string UnscannedName(const std::string& reason) { return "Torvane.NotScanned." + reason; }

void ReportUnscannedDelivery(HTTP_FILTER_CONTEXT* pfc, const RawData* pRawData) {
  DetectionClient client;
  DetectionRecord record =
      BuildResponseRecord(pfc, pRawData, UnscannedName(pRawData->szScanFailure), &client);
  // Must be set before the move below, which gives the record away.
  record.bNotScanned = true;
  QueueDetection(std::move(record));
}
