// The virus scan of a response's scan file, in library or command-line mode.
#pragma once

#include <cstdint>

#include "filter/core/raw_data.h"
#include "platform/isapi.h"

// Scans pRawData's scan file; sets bVirusFound and szVirusName. False only when the
// engine returned an error code (library mode).
bool DoVirusScan(HTTP_FILTER_CONTEXT* pfc, RawData* pRawData);
// Percent-decodes text in place.
void DecodeURL(char* text);

// Both modes: marks the record infected and queues a DetectionRecord.
void HandleDetection(HTTP_FILTER_CONTEXT* pfc, RawData* pRawData, const char* virusName,
                     uint32_t startTick);
// Copies the scan file to szFilename + suffix (".error", ".corrupt") and logs it.
void KeepScanFileCopy(const RawData* pRawData, const char* suffix);

// The two modes, each returning what DoVirusScan returns.
bool ScanInLibraryMode(HTTP_FILTER_CONTEXT* pfc, RawData* pRawData);
bool ScanInCommandLineMode(HTTP_FILTER_CONTEXT* pfc, RawData* pRawData);
