#include "filter/core/reservation_pool.h"

#include <sys/mman.h>

#include <array>
#include <atomic>
#include <mutex>

namespace {

// Enough for every response of a busy server at once: a response that finds none
// kept maps a new reservation, and one that cannot keep its own unmaps it, which
// makes the kernel flush the address translations of every processor the process
// runs on. Each kept reservation is address space, and memory up to the buffer's
// high-water mark; the memory of all of them together stays within kMaxKeptBacked.
constexpr size_t kMaxKept = 1024;
constexpr size_t kMaxKeptBacked = 16 << 20;

// The kept reservations are spread over shards, each with a lock of its own; a thread
// takes from and keeps into its own shard first, so that threads serving responses
// side by side seldom wait for one another.
constexpr size_t kShards = 16;
constexpr size_t kPerShard = kMaxKept / kShards;

struct Kept {
  uint8_t* block = nullptr;
  size_t size = 0;
  size_t backed = 0;
};

struct Shard {
  std::mutex lock;
  std::array<Kept, kPerShard> kept{};
  size_t count = 0;
};

class ReservationPool {
 public:
  ~ReservationPool() {
    closed_ = true;  // a release during unloading unmaps its block itself
    Drop();
  }

  void Drop() {
    for (Shard& shard : shards_) {
      std::lock_guard guard(shard.lock);
      for (size_t i = 0; i < shard.count; ++i) {
        munmap(shard.kept[i].block, shard.kept[i].size);
        backed_ -= shard.kept[i].backed;
      }
      shard.count = 0;
    }
  }

  uint8_t* Take(size_t size, size_t* backed) {
    const size_t home = Home();
    for (size_t i = 0; i < kShards; ++i) {
      Shard& shard = shards_[(home + i) % kShards];
      while (true) {
        Kept top;
        {
          std::lock_guard guard(shard.lock);
          if (shard.count == 0) break;
          top = shard.kept[--shard.count];
        }
        backed_ -= top.backed;
        if (top.size == size) {
          *backed = top.backed;
          return top.block;
        }
        // Of a size from before a configuration reload: not used again.
        munmap(top.block, top.size);
      }
    }
    return nullptr;
  }

  bool Keep(uint8_t* block, size_t size, size_t backed) {
    if (backed_.fetch_add(backed) + backed > kMaxKeptBacked) {
      backed_ -= backed;
      return false;
    }
    const size_t home = Home();
    for (size_t i = 0; i < kShards; ++i) {
      Shard& shard = shards_[(home + i) % kShards];
      std::lock_guard guard(shard.lock);
      if (closed_) break;
      if (shard.count == kPerShard) continue;
      shard.kept[shard.count++] = {block, size, backed};
      return true;
    }
    backed_ -= backed;
    return false;
  }

 private:
  // This thread's own shard.
  size_t Home() {
    thread_local const size_t home = nextHome_.fetch_add(1) % kShards;
    return home;
  }

  std::array<Shard, kShards> shards_;
  std::atomic<size_t> backed_{0};  // bytes backed by memory in all kept reservations
  std::atomic<size_t> nextHome_{0};
  std::atomic<bool> closed_{false};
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
