/*
 * Each intercepted memcpy claims a table slot with one atomic increment, so threads copying at
 * once get different slots, and then runs the real memcpy.
 */
#include "bench/response/copy_counter.h"

#include <atomic>

extern "C" void* __real_memcpy(void* target, const void* source, size_t bytes);

namespace {

constexpr size_t kTableSize = 65536;
CopyCall table[kTableSize];
std::atomic<size_t> recorded{0};
std::atomic<size_t> lost{0};
std::atomic<bool> counting{false};

}  // namespace

extern "C" void* __wrap_memcpy(void* target, const void* source, size_t bytes) {
  if (counting.load(std::memory_order_relaxed)) {
    size_t at = recorded.fetch_add(1, std::memory_order_relaxed);
    if (at < kTableSize) {
      table[at] = CopyCall{target, source, bytes};
    } else {
      lost.fetch_add(1, std::memory_order_relaxed);
    }
  }
  return __real_memcpy(target, source, bytes);
}

void StartCounting() {
  recorded = 0;
  lost = 0;
  counting = true;
}

size_t StopCounting() {
  counting = false;
  size_t count = recorded.load();
  // The counter keeps rising past the table's end, so it is capped here: 65,540 calls return
  // 65,536, and LostCopies() gives 4.
  return count < kTableSize ? count : kTableSize;
}

const CopyCall& RecordedCopy(size_t index) { return table[index]; }
size_t CopyTableSize() { return kTableSize; }
size_t LostCopies() { return lost.load(); }
