// Ending a request's record: its scan file and its buffer, shared by the response-data
// and end-of-request stages.
#pragma once

#include "filter/core/raw_data.h"
#include "platform/isapi.h"

// Closes the scan file when open and deletes the file szFilename names, if any, with
// the stage's log lines ("<stage>: delete temporary file %s"); empties szFilename.
void DeleteScanFile(RawData* pRawData, const char* stage);

// Closes the file that holds the body beyond memory and deletes it when it is a file of
// its own (szSpillFilename), with the stage's log lines.
void DeleteSpillFile(RawData* pRawData, const char* stage);

// Deletes the scan file and the file of the body beyond memory, releases the buffer, logs "<stage>:
// free pfc->pFilterContext Memory" (Debug, or Debug or session when sessionLine is set), frees the
// record and sets pFilterContext to null.
void FreeRequestRecord(HTTP_FILTER_CONTEXT* pfc, RawData* pRawData, const char* stage,
                       bool sessionLine = false);
