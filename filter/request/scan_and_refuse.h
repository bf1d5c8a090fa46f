// The end of holding a response that was to be scanned: the scan, and the refusal of an
// infected response or, as OnScanFailure says, of one that could not be scanned. Shared
// by the response-data and end-of-request stages.
#pragma once

#include "filter/core/raw_data.h"
#include "platform/isapi.h"

// Closes the scan file and scans it (stage names the log lines). Clean: false, and the
// request goes on as the stage decides. Infected: queues the detection, sends the
// access-denied page in place of the response, deletes the scan file and frees the
// record (data notifications off); true with the stage's result in *status. Failed: as
// RefuseUnscanned. announceAbort: the refusal logs "<stage>: request aborted, because of
// a scanned virus URL".
bool ScanAndRefuse(HTTP_FILTER_CONTEXT* pfc, RawData* pRawData, const char* stage,
                   bool announceAbort, DWORD* status);

// Sends the access-denied page naming infectionName in place of the held response,
// deletes the scan file and frees the record (data notifications off); true with the
// stage's result in *status.
bool RefuseHeldResponse(HTTP_FILTER_CONTEXT* pfc, RawData* pRawData, const char* stage,
                        const char* infectionName, DWORD* status);

// The response cannot be scanned (szScanFailure says why): logs it, always, with the URL.
// OnScanFailure refuse: the access-denied page naming the failure in place of the
// response, nothing cached, the record freed; true with the result in *status. deliver:
// the unscanned delivery is counted in the statistics; false, and the stage delivers the
// held response.
bool RefuseUnscanned(HTTP_FILTER_CONTEXT* pfc, RawData* pRawData, const char* stage, DWORD* status);
