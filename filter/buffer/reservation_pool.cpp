#include "filter/buffer/reservation_pool.h"

#include <sys/mman.h>

#include <array>
#include <mutex>

namespace {

// Enough for every request of a busy server at once; each kept reservation is
// address space only.
constexpr size_t kMaxKept = 64;

struct Kept {
  uint8_t* block = nullptr;
  size_t size = 0;
};

class ReservationPool {
 public:
  ~ReservationPool() {
    std::lock_guard guard(lock_);
    for (size_t i = 0; i < count_; ++i) munmap(kept_[i].block, kept_[i].size);
    count_ = 0;
    closed_ = true;  // a release during unloading unmaps its block itself
  }

  uint8_t* Take(size_t size) {
    while (true) {
      Kept top;
      {
        std::lock_guard guard(lock_);
        if (count_ == 0) return nullptr;
        top = kept_[--count_];
      }
      if (top.size == size) return top.block;
      // Of a size from before a configuration reload: not used again.
      munmap(top.block, top.size);
    }
  }

  bool Keep(uint8_t* block, size_t size) {
    std::lock_guard guard(lock_);
    if (closed_ || count_ == kMaxKept) return false;
    kept_[count_++] = {block, size};
    return true;
  }

 private:
  std::mutex lock_;
  std::array<Kept, kMaxKept> kept_{};
  size_t count_ = 0;
  bool closed_ = false;
};

ReservationPool gPool;

}  // namespace

uint8_t* TakeKeptReservation(size_t size) { return gPool.Take(size); }

bool KeepReservation(uint8_t* block, size_t size) { return gPool.Keep(block, size); }
