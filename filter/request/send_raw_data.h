// Helpers of the response-data stage.
#pragma once

#include "filter/core/raw_data.h"
#include "platform/isapi.h"

// Hands every held byte to the server as the notification's data (no copy).
void ReleaseHeldData(RawData* pRawData, HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* pRaw);
