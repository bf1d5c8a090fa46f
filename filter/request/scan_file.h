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
// has a coding the filter decodes (a body that turns out not to decode is written again
// as it is), as they are otherwise. False when that failed, logged and recorded as for
// OpenScanFile; a decoded body larger than the engine's file-size limit fails too.
bool WriteHeldBody(RawData* pRawData, const char* stage);
