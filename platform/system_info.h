// System and process information: page size, processors, memory.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct SystemInfo {
  uint32_t dwPageSize;
  uint32_t dwNumberOfProcessors;
  uint32_t dwOemId;          // 0 (x86-64 processor architecture code of the platform)
  uint32_t dwProcessorType;  // 8664 for x86-64
};

struct MemoryStatus {
  uint64_t ullTotalPhys;
  uint64_t ullAvailPhys;  // MemAvailable
};

struct ProcessMemoryCounters {
  uint64_t WorkingSetSize;  // resident set (VmRSS)
  uint64_t PagefileUsage;   // private commit (VmData + VmStk)
};

PLATFORM_API void GetSystemInfo(SystemInfo* info);
PLATFORM_API bool GlobalMemoryStatus(MemoryStatus* status);
PLATFORM_API bool GetProcessMemoryInfo(ProcessMemoryCounters* counters);
