// Copies of scan files that made the scanner fail, kept for later inspection.
#pragma once

#include <cstddef>
#include <cstdint>

#include "filter/core/raw_data.h"

// While Debug is on: copies the scan file to szFilename + suffix (".error", ".corrupt")
// and logs it. The copies in the scan file's folder stay within
// kMaxKeptScanFileCopies files and kMaxKeptScanFileCopyBytes bytes: the oldest are
// removed to make room (logged), and a file larger than the bytes is not copied.
inline constexpr size_t kMaxKeptScanFileCopies = 10;
inline constexpr uint64_t kMaxKeptScanFileCopyBytes = 100ull << 20;
void KeepScanFileCopy(const RawData* pRawData, const char* suffix);
