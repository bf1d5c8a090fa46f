// The virus scan of a response's scan file, in library or command-line mode. The scan
// gives its verdict in the record (scan_verdict.h); what follows from it is the request
// stages' part.
#pragma once

#include "filter/core/raw_data.h"

// Scans pRawData's scan file and gives the verdict in eVerdict: Clean, Infected (also
// bVirusFound and szVirusName) or Failed (szScanFailure). True for a verdict on the
// content, false when the scan failed; every failure is logged, always.
bool DoVirusScan(RawData* pRawData);
