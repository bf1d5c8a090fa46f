/*
 * Checks a queue that hands unique_ptr elements from producers to consumers: order, behaviour when
 * empty, the bound, batches, concurrent use and destruction. The single-threaded tests compare
 * exact elements, because the order is known there. The threaded one compares totals, because its
 * consumers interleave freely. A pointer left null after a call shows that the queue took
 * ownership.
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
  // Caught by hand so that the text of the exception can be compared as well as its type.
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
      // Counts elements, not attempts, so a consumer that finds the queue empty for a moment tries
      // again until all 80000 are out.
      while (taken < 4 * kPerProducer) {
        if (auto v = queue.TryTake()) {
          sum += *v;
          taken++;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Each producer adds 1 to 20000, which makes 200010000, so four make 800040000.
  EXPECT_EQ(sum, 4L * kPerProducer * (kPerProducer + 1) / 2);
  EXPECT_TRUE(queue.IsEmpty());
}

// TryAppend keeps the bound (Append does not), and TakeUpTo takes a batch from the
// front; what is taken makes room again.
TEST(LockedQueueTest, BoundAndBatches) {
  LockedQueue<int> queue(3);
  for (int i = 0; i < 3; ++i) {
    auto element = std::make_unique<int>(i);
    EXPECT_TRUE(queue.TryAppend(element));
    EXPECT_EQ(element, nullptr);
  }
  auto refused = std::make_unique<int>(3);
  EXPECT_FALSE(queue.TryAppend(refused));
  ASSERT_NE(refused, nullptr);  // still the caller's
  EXPECT_EQ(*refused, 3);
  queue.Append(std::make_unique<int>(4));
  EXPECT_EQ(queue.Size(), 4u);

  std::vector<std::unique_ptr<int>> batch = queue.TakeUpTo(3);
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(*batch[0], 0);
  EXPECT_EQ(*batch[2], 2);
  EXPECT_EQ(queue.Size(), 1u);
  // One element was left, below the bound of 3, so the pointer refused earlier now goes in behind
  // the 4.
  EXPECT_TRUE(queue.TryAppend(refused));
  batch = queue.TakeUpTo(10);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(*batch[0], 4);
  EXPECT_EQ(*batch[1], 3);
  EXPECT_TRUE(queue.TakeUpTo(10).empty());
  EXPECT_TRUE(queue.IsEmpty());
  queue.Append(std::make_unique<int>(5));  // the tail is right after a batch took all
  EXPECT_EQ(*queue.Take(), 5);
}

// Destroying linked nodes by nested destructor calls would take stack space for each element, and
// a million could exhaust it. Returning from reset() is the whole check.
TEST(LockedQueueTest, LongQueueIsDestroyedWithoutRecursion) {
  auto queue = std::make_unique<LockedQueue<int>>();
  for (int i = 0; i < 1000000; ++i) queue->Append(std::make_unique<int>(i));
  queue.reset();
}

}  // namespace
