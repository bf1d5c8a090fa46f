// Helpers of the response-data stage.
#pragma once

#include <string>

#include "filter/core/raw_data.h"
#include "platform/isapi.h"

// Hands every held byte to the server as the notification's data (no copy).
void ReleaseHeldData(RawData* pRawData, HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* pRaw);
// Creates an empty file with a unique name beginning with prefix in directory (the
// system's temporary folder when null or empty) and returns its path, or "".
std::string MakeTempFilename(const char* directory, const char* prefix);
