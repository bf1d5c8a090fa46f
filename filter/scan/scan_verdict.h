// The verdict of a scan, as every scan mode and the request stages record it in the
// request's record.
#pragma once

#include <cstdint>

#include "filter/core/raw_data.h"

// The record's verdict: "infected by virusName", clean, or "failed: reason" (a short
// name such as "ScannerError"); a failure returns false, for the callers' returns.
void RecordVirusFound(RawData* pRawData, const char* virusName);
void RecordScanClean(RawData* pRawData);
bool RecordScanFailure(RawData* pRawData, const char* reason);
// The failure of a scan the engine stopped at one of its limits (alert names which, see
// limit_alert.h): what lies beyond the limit was not scanned. Logged always.
inline constexpr char kLimitsExceeded[] = "LimitsExceeded";
bool RecordLimitsExceeded(RawData* pRawData, const char* alert, uint32_t startTick);
