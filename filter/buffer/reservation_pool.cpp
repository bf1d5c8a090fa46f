#include "filter/buffer/reservation_pool.h"

#include <sys/mman.h>

#include <array>
#include <mutex>

namespace {

// Enough for every response of a busy server at once: a response that finds none
// kept maps a new reservation, and one that cannot keep its own unmaps it, which
// makes the kernel flush the address translations of every processor the process
// runs on. Each kept reservation is address space, and memory up to the buffer's
// high-water mark; the memory of all of them together stays within kMaxKeptBacked.
constexpr size_t kMaxKept = 1024;
constexpr size_t kMaxKeptBacked = 16 << 20;

struct Kept {
  uint8_t* block = nullptr;
  size_t size = 0;
  size_t backed = 0;
};

class ReservationPool {
 public:
  ~ReservationPool() {
    Drop();
    std::lock_guard guard(lock_);
    closed_ = true;  // a release during unloading unmaps its block itself
  }

  void Drop() {
    std::lock_guard guard(lock_);
    for (size_t i = 0; i < count_; ++i) munmap(kept_[i].block, kept_[i].size);
    count_ = 0;
    backed_ = 0;
  }

  uint8_t* Take(size_t size, size_t* backed) {
    while (true) {
      Kept top;
      {
        std::lock_guard guard(lock_);
        if (count_ == 0) return nullptr;
        top = kept_[--count_];
        backed_ -= top.backed;
      }
      if (top.size == size) {
        *backed = top.backed;
        return top.block;
      }
      // Of a size from before a configuration reload: not used again.
      munmap(top.block, top.size);
    }
  }

  bool Keep(uint8_t* block, size_t size, size_t backed) {
    std::lock_guard guard(lock_);
    if (closed_ || count_ == kMaxKept || backed_ + backed > kMaxKeptBacked) return false;
    kept_[count_++] = {block, size, backed};
    backed_ += backed;
    return true;
  }

 private:
  std::mutex lock_;
  std::array<Kept, kMaxKept> kept_{};
  size_t count_ = 0;
  size_t backed_ = 0;  // bytes backed by memory in all kept reservations
  bool closed_ = false;
};

ReservationPool gPool;

}  // namespace

uint8_t* TakeKeptReservation(size_t size, size_t* backedBytes) {
  *backedBytes = 0;
  return gPool.Take(size, backedBytes);
}

bool KeepReservation(uint8_t* block, size_t size, size_t backedBytes) {
  return gPool.Keep(block, size, backedBytes);
}

void DropKeptReservations() { gPool.Drop(); }
