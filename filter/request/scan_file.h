// The scan file of a held response: made in ClamAVScanDirectory when the analysis wants a
// scan, filled with the body as it arrives, every write checked.
#pragma once

#include <cstdint>
#include <string>

#include "filter/core/raw_data.h"

// Creates an empty file with a unique name beginning with prefix in directory (the
// system's temporary folder when null or empty) and returns its path, or "".
std::string MakeTempFilename(const char* directory, const char* prefix);

// Makes and opens the record's scan file and writes into it the body held so far. False
// when that failed: the failure is logged (always, with the path and the system's
// reason) and recorded in the record's verdict.
bool OpenScanFile(RawData* pRawData, const char* stage);

// Writes the held body bytes that are not in the scan file yet: decoded when the body
// has codings the filter decodes, as they are otherwise. Decoding stops, and the scan
// file keeps what decoded before (szIncompleteScan says why), at the engine's file-size
// limit (DecodedTooLarge) and where the body stops decoding (DecodingIncomplete, with
// bScanBodyToo). False when a write failed, logged and recorded as for OpenScanFile.
bool WriteHeldBody(RawData* pRawData, const char* stage);
