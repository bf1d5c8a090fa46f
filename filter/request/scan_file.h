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

// Appends the body bytes to the open scan file. False when a write failed: logged and
// recorded as for OpenScanFile.
bool WriteScanFile(RawData* pRawData, const uint8_t* bytes, uint32_t count, const char* stage);
