/*
 * Turns a finding into a DetectionRecord and hands it to the working queue. Both report functions
 * here and the cached-URL refusal of the request-header stage take the same path:
 * BuildDetectionRecord first, which also reads the client for the log line, then QueueDetection,
 * which takes the record over. A full queue or lack of memory costs the record, not the request.
 */
#include "filter/request/detection_report.h"

#include <ctime>
#include <memory>
#include <new>

#include "filter/core/debug_msg.h"
#include "filter/core/request_log.h"
#include "filter/core/server_access.h"
#include "filter/worker/working_queue.h"

DetectionRecord BuildDetectionRecord(HTTP_FILTER_CONTEXT* pfc, const std::string& uri,
                                     const std::string& virusName, DetectionClient* client) {
  DetectionRecord record;
  record.szURI = uri;
  record.szVirusName = virusName;
  record.lTime = static_cast<int64_t>(std::time(nullptr));
  record.szRemoteUser = "unknown";
  record.szRemoteAddr = "unknown";
  // One byte less than the array, which starts zeroed, so the text stays terminated even when the
  // host fills the whole size given.
  DWORD userSize = sizeof client->szRemoteUser - 1;
  DWORD addressSize = sizeof client->szRemoteAddr - 1;
  if (GetClientInformation(pfc, client->szRemoteUser, &userSize, client->szRemoteAddr,
                           &addressSize)) {
    record.szRemoteUser = client->szRemoteUser;
    record.szRemoteAddr = client->szRemoteAddr;
  }
  return record;
}

void QueueDetection(DetectionRecord record) {
  std::unique_ptr<DetectionRecord> element;
  try {
    element = std::make_unique<DetectionRecord>(std::move(record));
    if (WorkingQueue.TryAppend(element)) return;
  } catch (const std::bad_alloc&) {
    // No memory for the record or its place in the queue: it is lost as below.
  }
  // If the allocation failed, element is empty and record has not been moved from yet; once it
  // succeeded, the text is in element and record is emptied.
  const DetectionRecord& lost = element ? *element : record;
  const unsigned long long count = ++lLostDetections;
  DebugMsg(
      "QueueDetection: error the working queue is full or out of memory (%zu records), the "
      "detection is not recorded (%llu lost since the start): %s -> %s",
      WorkingQueue.Bound(), count, lost.szVirusName.c_str(), lost.szURI.c_str());
}

void ReportScanDetection(HTTP_FILTER_CONTEXT* pfc, const RawData* pRawData, uint32_t scanTime) {
  SessionDebugMsg(pRawData, "DoVirusScan: start push the information to the queue");
  DetectionClient client;
  DetectionRecord record =
      BuildDetectionRecord(pfc, pRawData->szURL, pRawData->szVirusName, &client);
  DebugMsg("DoVirusScan: Virus detected. Scan takes: %u (ms). %s %s %s -> %s.", scanTime,
           client.szRemoteAddr, client.szRemoteUser, pRawData->szVirusName,
           pRawData->szURL.c_str());
  QueueDetection(std::move(record));
  SessionDebugMsg(pRawData, "DoVirusScan: end push the information to the queue");
}

// For example, "MethodUnreadable" becomes "Torvane.NotScanned.MethodUnreadable".
std::string UnscannedName(const std::string& reason) { return "Torvane.NotScanned." + reason; }

void ReportUnscannedDelivery(HTTP_FILTER_CONTEXT* pfc, const RawData* pRawData) {
  DetectionClient client;
  DetectionRecord record =
      BuildDetectionRecord(pfc, pRawData->szURL, UnscannedName(pRawData->szScanFailure), &client);
  // Set before the queue takes the record over; the flag is what tells it from a virus detection.
  record.bNotScanned = true;
  QueueDetection(std::move(record));
}
