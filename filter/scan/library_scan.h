// The scan in library mode, with the in-process engine.
#pragma once

#include "filter/core/raw_data.h"

// Scans pRawData's scan file with the engine in use and gives the verdict (see
// DoVirusScan, whose result it returns).
bool ScanInLibraryMode(RawData* pRawData);
