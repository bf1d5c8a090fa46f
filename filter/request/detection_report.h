// Detections that the request stages hand to the working thread: a URL refused from the
// virus cache, or a response that the scan found infected.
#pragma once

#include <cstdint>
#include <string>

#include "filter/core/detection_record.h"
#include "filter/core/raw_data.h"
#include "platform/isapi.h"

// The client as the detection's log line shows it: REMOTE_ADDR and REMOTE_USER as they
// were read (empty where they could not be).
struct DetectionClient {
  char szRemoteAddr[513] = {};
  char szRemoteUser[513] = {};
};

// The record of one detection: the cache key (the lower-cased request URL), the virus
// name, the time now and the client ("unknown" for both when GetClientInformation
// fails). *client gets what was read.
DetectionRecord BuildDetectionRecord(HTTP_FILTER_CONTEXT* pfc, const std::string& uri,
                                     const std::string& virusName, DetectionClient* client);
// Appends the record to the working queue. When the queue holds its bound, or no memory
// is left for the record, it is lost: logged always and counted in lLostDetections.
// The request's refusal never depends on it.
void QueueDetection(DetectionRecord record);
// The scan found the record's response infected (szVirusName) in scanTime ms: logs the
// detection and queues its record.
void ReportScanDetection(HTTP_FILTER_CONTEXT* pfc, const RawData* pRawData, uint32_t scanTime);

// The name under which a response that could not be scanned is counted and refused:
// "Torvane.NotScanned.<reason>".
std::string UnscannedName(const std::string& reason);
// The record's response goes out without a scan (szScanFailure says why): queues its
// statistics record, which never enters the virus cache.
void ReportUnscannedDelivery(HTTP_FILTER_CONTEXT* pfc, const RawData* pRawData);
