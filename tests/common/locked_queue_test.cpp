/*
 * Holds the queue to its order, to its two answers when empty (Take throws, TryTake gives null),
 * to losing nothing between threads, and to being destroyed at great length.
 */
#include "common/locked_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(LockedQueueTest, FirstInFirstOutAndUnderflowText) {
  LockedQueue<int> queue;
  EXPECT_TRUE(queue.IsEmpty());
  try {
    queue.Take();
    FAIL() << "taking from an empty queue must throw";
  } catch (const QueueUnderflow& e) {
    EXPECT_STREQ(e.what(), "SB Queue underflow !");
  }
  for (int i = 0; i < 3; ++i) queue.Append(std::make_unique<int>(i));
  EXPECT_EQ(*queue.Take(), 0);
  EXPECT_EQ(*queue.TryTake(), 1);
  EXPECT_EQ(*queue.TryTake(), 2);
  EXPECT_EQ(queue.TryTake(), nullptr);
  queue.Append(std::make_unique<int>(9));  // usable again after running empty
  EXPECT_EQ(*queue.Take(), 9);
}

TEST(LockedQueueTest, ConcurrentProducersAndConsumersLoseNothing) {
  LockedQueue<int> queue;
  constexpr int kPerProducer = 20000;
  std::atomic<long> sum{0};
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < 4; ++p) {
    threads.emplace_back([&] {
      for (int i = 1; i <= kPerProducer; ++i) queue.Append(std::make_unique<int>(i));
    });
  }
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([&] {
      // Null from TryTake only means that nothing is there yet, so a consumer goes on until both
      // together have taken all 80000 items.
      while (taken < 4 * kPerProducer) {
        if (auto v = queue.TryTake()) {
          sum += *v;
          taken++;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Each producer adds 1 to 20000, which is 200010000, so four give 800040000; a lost or doubled
  // item would change the sum.
  EXPECT_EQ(sum, 4L * kPerProducer * (kPerProducer + 1) / 2);
  EXPECT_TRUE(queue.IsEmpty());
}

TEST(LockedQueueTest, LongQueueIsDestroyedWithoutRecursion) {
  auto queue = std::make_unique<LockedQueue<int>>();
  // If each node's destructor destroyed the next one, a million nested calls would overflow the
  // stack.
  for (int i = 0; i < 1000000; ++i) queue->Append(std::make_unique<int>(i));
  queue.reset();
}

}  // namespace
