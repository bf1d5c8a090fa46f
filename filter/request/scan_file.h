// The scan file of a held response: made in ClamAVScanDirectory when the analysis wants a
// scan, filled with the body as it arrives, every write checked.
#pragma once

#include <cstdint>
#include <string>

#include "filter/core/raw_data.h"

// Creates an empty file with a unique name beginning with prefix in directory (the
// system's temporary folder when null or empty) and returns its path, or "".
std::string MakeTempFilename(const char* directory, const char* prefix);

// Makes and opens the record's scan file and writes into it the body held so far, and
// rest as WriteHeldBody does. False when that failed: the failure is logged (always, with
// the path and the system's reason) and recorded in the record's verdict.
bool OpenScanFile(RawData* pRawData, const char* stage, ChunkRest* rest = nullptr);

// Writes the held body bytes that are not in the scan file yet: decoded when the body
// has codings the filter decodes, as they are otherwise. Decoding stops, and the scan
// file keeps what decoded before (szIncompleteScan says why), at the engine's file-size
// limit (DecodedTooLarge) and where the body stops decoding (DecodingIncomplete, with
// bScanBodyToo). rest, the chunk's bytes beyond the memory part, is held in the file
// that holds the body beyond memory (the scan file, when it takes the body as it is),
// made on the first spill once the scan folder is seen to have room for what the body
// still brings (ScanFolderFull otherwise), and is empty afterwards. False when a write
// failed, logged and recorded as for OpenScanFile; rest then stays as it was when it
// could not be held.
bool WriteHeldBody(RawData* pRawData, const char* stage, ChunkRest* rest = nullptr);

// Whether the scan file takes the body as it came (no decoding), so that it can hold the
// body beyond memory too.
bool ScanFileHoldsTheBody(const RawData* pRawData);

// The scan file of the body as it came, after ScanBodyAsItIs: the file that holds the
// body beyond memory, which is complete, when there is one; else one made as OpenScanFile
// does.
bool OpenScanFileAsItIs(RawData* pRawData, const char* stage);
