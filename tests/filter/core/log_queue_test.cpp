// The log queue's bound while no log file is open.
#include "filter/core/log_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::unique_ptr<LogLine> Line(const std::string& text) {
  auto line = std::make_unique<LogLine>();
  line->szText = text;
  return line;
}

// Empties the queue from its oldest line on. The count of dropped lines is left alone, so a test
// can still ask for it afterwards.
std::vector<std::string> TakeAll(LogLineQueue& queue) {
  std::vector<std::string> texts;
  while (auto line = queue.TryTake()) texts.push_back(line->szText);
  return texts;
}

// Room for three lines of 100 characters.
constexpr size_t kBound = 3 * (sizeof(LogLine) + 100);

TEST(LogQueueTest, WithoutAFileTheOldestLinesGiveWayAndAreCounted) {
  LogLineQueue queue(kBound);
  // The lines a, b and c fill the bound exactly; d then pushes out a, and e pushes out b. That
  // leaves c, d and e, with two lines counted as dropped.
  for (char c : std::string("abcde")) queue.Append(Line(std::string(100, c)));
  EXPECT_EQ(queue.Bytes(), kBound);
  EXPECT_EQ(TakeAll(queue), (std::vector<std::string>{std::string(100, 'c'), std::string(100, 'd'),
                                                      std::string(100, 'e')}));
  EXPECT_EQ(queue.Bytes(), 0u);
  EXPECT_EQ(queue.TakeDroppedCount(), 2u);
  EXPECT_EQ(queue.TakeDroppedCount(), 0u);  // counted once

  // The newest line stays, however long.
  queue.Append(Line(std::string(100, 'f')));
  // The f line makes way for g, hence the count of one below; g itself is kept although nothing is
  // left to drop for it.
  queue.Append(Line(std::string(10000, 'g')));
  EXPECT_EQ(TakeAll(queue), std::vector<std::string>{std::string(10000, 'g')});
  EXPECT_EQ(queue.TakeDroppedCount(), 1u);
}

TEST(LogQueueTest, WhileAFileIsOpenNothingIsDroppedUntilItCloses) {
  LogLineQueue queue(kBound);
  queue.SetFileOpen(true);
  for (int i = 0; i < 10; i++) queue.Append(Line(std::string(100, static_cast<char>('0' + i))));
  EXPECT_EQ(queue.Bytes(), 10 * (sizeof(LogLine) + 100));
  EXPECT_EQ(queue.TakeDroppedCount(), 0u);
  // Ten lines are held and three fit, so closing drops the oldest seven, '0' to '6', without
  // waiting for another Append. The front is then '7'.
  queue.SetFileOpen(false);  // the bound holds again at once
  EXPECT_EQ(queue.Bytes(), kBound);
  EXPECT_EQ(queue.TakeDroppedCount(), 7u);
  EXPECT_EQ(TakeAll(queue).front(), std::string(100, '7'));
  EXPECT_TRUE(queue.IsEmpty());
  EXPECT_EQ(queue.TryTake(), nullptr);
}

}  // namespace
