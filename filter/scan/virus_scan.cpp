/*
 * Picks the scanner for one record after checking that a scan can start at all. The verdict is
 * reset, then free memory, the pointer and the two strings are checked in turn; the first check
 * that fails ends the call. Past them one of three scanners gets the record and its result is
 * returned unchanged.
 */
#include "filter/scan/virus_scan.h"

#include <cstdint>

#include "filter/core/debug_msg.h"
#include "filter/core/request_log.h"
#include "filter/core/server_access.h"
#include "filter/scan/clamd_scan.h"
#include "filter/scan/command_line_scan.h"
#include "filter/scan/engine_library.h"
#include "filter/scan/library_scan.h"
#include "filter/scan/scan_verdict.h"
#include "platform/system_info.h"

namespace {

// In bytes: 10 * 1024 * 1024, so exactly 10 MiB still passes.
constexpr uint64_t kLeastAvailableMemory = 10485760;

unsigned long AddressOf(const void* p) {
  return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
}

}  // namespace

bool DoVirusScan(RawData* pRawData) {
  // The null check comes only after the memory check, so the pointer is tested here and in the
  // low-memory return too.
  if (pRawData != nullptr) pRawData->eVerdict = ScanVerdict::None;
  MemoryStatus memory{};
  // When the memory status cannot be read, the scan goes on.
  if (GlobalMemoryStatus(&memory) && memory.ullAvailPhys < kLeastAvailableMemory) {
    DebugMsg("DoVirusScan: warning low memory condition phys. avail: %lu bytes",
             static_cast<unsigned long>(memory.ullAvailPhys));
    return pRawData != nullptr && RecordScanFailure(pRawData, "LowMemory");
  }
  DebugOnlyMsg("DoVirusScan: pRawData 0x%lX", AddressOf(pRawData));
  if (pRawData == nullptr) {
    DebugMsg("DoVirusScan: error invalid pRawData");
    return false;
  }
  // The + 1 counts the terminating null that c_str() guarantees.
  if (ValidateString(pRawData->szURL.c_str(), pRawData->szURL.size() + 1, "pRawData->szURL") != 0) {
    DebugMsg("DoVirusScan: error invalid pRawData->szURL");
    return RecordScanFailure(pRawData, "InvalidRecord");
  }
  if (ValidateString(pRawData->szFilename, sizeof pRawData->szFilename, "pRawData->szFilename") !=
      0) {
    DebugMsg("DoVirusScan: error invalid pRawData->szFilename");
    return RecordScanFailure(pRawData, "InvalidRecord");
  }
  DebugOnlyMsg("DoVirusScan: pRawData->szURL 0x%lX", AddressOf(pRawData->szURL.c_str()));
  DebugOnlyMsg("DoVirusScan: pRawData->szFilename 0x%lX", AddressOf(pRawData->szFilename));
  SessionDebugMsg(pRawData, "DoVirusScan: szURL %s", pRawData->szURL.c_str());
  // Library mode wins even when a clamd address is set.
  if (UseClamAVLibrary.load()) return ScanInLibraryMode(pRawData);
  if (!RequestSettings(pRawData).ClamdAddress.empty()) return ScanWithClamd(pRawData);
  return ScanInCommandLineMode(pRawData);
}
