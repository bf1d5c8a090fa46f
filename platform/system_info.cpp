/*
 * Answers questions about page size, processor count and memory, from sysconf and from /proc. Both
 * memory functions gather their numbers in locals through one line-scanning helper and fill the
 * caller's struct only when the required fields were found, so a false return leaves it untouched.
 */
#include "platform/system_info.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// Reads "<field>: <number> kB" from a /proc status-style file; false when absent.
bool ReadKbField(const char* path, const char* field, uint64_t* bytes) {
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) return false;
  char line[256];
  size_t fieldLength = std::strlen(field);
  bool found = false;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    // The colon must follow directly, so a longer label that merely starts with field is passed
    // over.
    if (std::strncmp(line, field, fieldLength) == 0 && line[fieldLength] == ':') {
      unsigned long long kb = 0;
      // %llu skips the padding after the colon: "VmRSS:    2048 kB" gives 2048, stored as 2097152
      // bytes.
      if (std::sscanf(line + fieldLength + 1, "%llu", &kb) == 1) {
        *bytes = kb * 1024u;
        found = true;
      }
      break;
    }
  }
  std::fclose(file);
  return found;
}

}  // namespace

void GetSystemInfo(SystemInfo* info) {
  if (info == nullptr) return;
  long page = sysconf(_SC_PAGESIZE);
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure; the fallbacks keep both counts above zero.
  info->dwPageSize = page > 0 ? static_cast<uint32_t>(page) : 4096u;
  info->dwNumberOfProcessors = cpus > 0 ? static_cast<uint32_t>(cpus) : 1u;
  info->dwOemId = 0;
  info->dwProcessorType = 8664;
}

bool GlobalMemoryStatus(MemoryStatus* status) {
  if (status == nullptr) return false;
  uint64_t total = 0, avail = 0;
  if (!ReadKbField("/proc/meminfo", "MemTotal", &total)) return false;
  if (!ReadKbField("/proc/meminfo", "MemAvailable", &avail)) return false;
  status->ullTotalPhys = total;
  status->ullAvailPhys = avail;
  return true;
}

bool GetProcessMemoryInfo(ProcessMemoryCounters* counters) {
  if (counters == nullptr) return false;
  uint64_t rss = 0, data = 0, stack = 0;
  if (!ReadKbField("/proc/self/status", "VmRSS", &rss)) return false;
  if (!ReadKbField("/proc/self/status", "VmData", &data)) return false;
  // The result is ignored: without a VmStk line, stack stays 0 and VmData alone counts.
  ReadKbField("/proc/self/status", "VmStk", &stack);
  counters->WorkingSetSize = rss;
  counters->PagefileUsage = data + stack;
  return true;
}
