/*
 * Puts a recording step in front of four memory-mapping functions: each __wrap_ function notes its
 * name and then passes its arguments unchanged to the __real_ one. The switch, the table and the
 * counter are shared by the whole process, so calls from every thread land in one list and only
 * one counting period can run at a time.
 */
#include "tests/support/address_space_calls.h"

#include <sys/mman.h>
#include <sys/types.h>

#include <array>
#include <atomic>

extern "C" {
void* __real_mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset);
int __real_munmap(void* address, size_t length);
int __real_madvise(void* address, size_t length, int advice);
int __real_mprotect(void* address, size_t length, int protection);
}

namespace {

// A fixed table: nothing here allocates.
std::atomic<bool> counting{false};
std::array<const char*, 1024> calls{};
std::atomic<size_t> made{0};

void Note(const char* name) {
  if (!counting.load()) return;
  // The atomic increment gives each concurrent caller its own slot. Calls beyond the 1024th are
  // counted but not stored.
  const size_t at = made.fetch_add(1);
  if (at < calls.size()) calls[at] = name;
}

}  // namespace

extern "C" {
void* __wrap_mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  Note("mmap");
  return __real_mmap(address, length, protection, flags, fd, offset);
}
int __wrap_munmap(void* address, size_t length) {
  Note("munmap");
  return __real_munmap(address, length);
}
int __wrap_madvise(void* address, size_t length, int advice) {
  Note("madvise");
  return __real_madvise(address, length, advice);
}
int __wrap_mprotect(void* address, size_t length, int protection) {
  Note("mprotect");
  return __real_mprotect(address, length, protection);
}
}

void StartCountingAddressSpaceCalls() {
  made = 0;
  counting = true;
}

std::vector<std::string> StopCountingAddressSpaceCalls() {
  // Switched off before the vector grows, since its allocations may call mmap themselves.
  counting = false;
  std::vector<std::string> names;
  for (size_t i = 0; i < made.load() && i < calls.size(); ++i) names.emplace_back(calls[i]);
  return names;
}
