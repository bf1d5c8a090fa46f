// The virus scan of a response's scan file, in library or command-line mode. The scan
// gives its verdict in the record; what follows from it is the request stages' part.
#pragma once

#include "filter/core/raw_data.h"

// Scans pRawData's scan file; sets bVirusFound, and szVirusName for a detection. False
// only when the engine returned an error code (library mode).
bool DoVirusScan(RawData* pRawData);

// Both modes: the record's verdict is "infected by virusName".
void RecordVirusFound(RawData* pRawData, const char* virusName);
// Copies the scan file to szFilename + suffix (".error", ".corrupt") and logs it.
void KeepScanFileCopy(const RawData* pRawData, const char* suffix);

// The two modes, each returning what DoVirusScan returns.
bool ScanInLibraryMode(RawData* pRawData);
bool ScanInCommandLineMode(RawData* pRawData);
