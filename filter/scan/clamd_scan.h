// The scan in command-line mode with ClamdAddress: the filter asks the clamd servers itself,
// the scan file passed as a descriptor to a local one or streamed to one over TCP.
#pragma once

#include "filter/core/raw_data.h"

// Scans pRawData's scan file on the clamd servers of ClamdAddress and gives the verdict
// (see DoVirusScan, whose result it returns).
bool ScanWithClamd(RawData* pRawData);
