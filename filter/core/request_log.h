// Log gates of the request stages: verbose lines written while Debug is on, and
// lines of a request that are also written while its session debugging is on.
#pragma once

#include "filter/core/raw_data.h"

// True when a request's verbose lines are written: Debug on, or its bSessionDebug.
bool SessionDebugOn(const RawData* pRawData);

// A line marked "Debug or session".
void SessionDebugMsg(const RawData* pRawData, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// A line marked "Debug".
void DebugOnlyMsg(const char* format, ...) __attribute__((format(printf, 1, 2)));
