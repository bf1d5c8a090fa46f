// The virus scan of a response's scan file, in library or command-line mode. The scan
// gives its verdict in the record; what follows from it is the request stages' part.
#pragma once

#include <cstddef>
#include <cstdint>

#include "filter/core/raw_data.h"

// Scans pRawData's scan file and gives the verdict in eVerdict: Clean, Infected (also
// bVirusFound and szVirusName) or Failed (szScanFailure). True for a verdict on the
// content, false when the scan failed; every failure is logged, always.
bool DoVirusScan(RawData* pRawData);

// The record's verdict: "infected by virusName", clean, or "failed: reason" (a short
// name such as "ScannerError"); a failure returns false, for the callers' returns.
void RecordVirusFound(RawData* pRawData, const char* virusName);
void RecordScanClean(RawData* pRawData);
bool RecordScanFailure(RawData* pRawData, const char* reason);
// The failure of a scan the engine stopped at one of its limits (alert names which, see
// limit_alert.h): what lies beyond the limit was not scanned. Logged always.
inline constexpr char kLimitsExceeded[] = "LimitsExceeded";
bool RecordLimitsExceeded(RawData* pRawData, const char* alert, uint32_t startTick);
// While Debug is on: copies the scan file to szFilename + suffix (".error", ".corrupt")
// and logs it. The copies in the scan file's folder stay within
// kMaxKeptScanFileCopies files and kMaxKeptScanFileCopyBytes bytes: the oldest are
// removed to make room (logged), and a file larger than the bytes is not copied.
inline constexpr size_t kMaxKeptScanFileCopies = 10;
inline constexpr uint64_t kMaxKeptScanFileCopyBytes = 100ull << 20;
void KeepScanFileCopy(const RawData* pRawData, const char* suffix);

// The two modes, each returning what DoVirusScan returns and giving the verdict.
bool ScanInLibraryMode(RawData* pRawData);
bool ScanInCommandLineMode(RawData* pRawData);
