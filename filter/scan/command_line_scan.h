// The scan in command-line mode, one run of the scanner program per scan file.
#pragma once

#include "filter/core/raw_data.h"

// Scans pRawData's scan file with the scanner program and gives the verdict (see
// DoVirusScan, whose result it returns).
bool ScanInCommandLineMode(RawData* pRawData);
