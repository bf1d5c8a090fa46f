// The end of holding a response whose body is complete in its scan file: the scan, and
// for an infected response the refusal, shared by the response-data and end-of-request
// stages.
#pragma once

#include "filter/core/raw_data.h"
#include "platform/isapi.h"

// Closes the scan file and scans it (stage names the log lines). Clean, or no verdict:
// false, and the request goes on as the stage decides. Infected: queues the detection,
// sends the access-denied page in place of the response, deletes the scan file and frees
// the record (data notifications off); true with the stage's result in *status.
// announceAbort: the refusal logs "<stage>: request aborted, because of a scanned virus URL".
bool ScanAndRefuse(HTTP_FILTER_CONTEXT* pfc, RawData* pRawData, const char* stage,
                   bool announceAbort, DWORD* status);
