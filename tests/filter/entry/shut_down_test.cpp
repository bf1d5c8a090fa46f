#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "filter/core/debug_msg.h"
#include "filter/scan/engine_library.h"
#include "filter/worker/working_queue.h"
#include "platform/debug_output.h"
#include "tests/support/filter_fixture.h"
#include "tests/support/lines_in_order.h"

namespace {

class ShutDownTest : public FilterTest {};

std::vector<std::string> FileMessages(const std::string& path) {
  std::vector<std::string> messages;
  std::string content = ReadWholeFile(path);
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    messages.push_back(MessageOfLine(content.substr(start, end - start)));
    start = end + 1;
  }
  return messages;
}

TEST_F(ShutDownTest, StopsThreadsInOrderAndDrainsTheLog) {
  WriteDefaultConfiguration();
  ASSERT_TRUE(Start());
  // Queued while the working thread runs: its tick or the stop writes the record, which
  // so reaches the cache that the shutdown saves.
  for (int i = 0; i < 500 && !output_.Contains("WorkingThread: alive"); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(output_.Contains("WorkingThread: alive"));
  auto record = std::make_unique<DetectionRecord>();
  record->szURI = "http://origin.test/merged";
  record->szVirusName = "Merged.Virus";
  record->lTime = std::time(nullptr);  // a detection of now, younger than MaxCacheAge
  WorkingQueue.Append(std::move(record));
  Stop();

  auto messages = FileMessages(LogPath());
  const std::vector<std::string> order = {
      "TerminateFilter: shutdown requested",
      "TerminateFilter: Wait for working thread.",
      "TerminateFilter: The state of the specified object is signaled.",
      "TerminateFilter: working thread destroyed",
      "TerminateFilter: empty queue",
      "TerminateFilter: save and empty the cache",
      "TerminateFilter: found 1 entries in MyVirusCache",
      "TerminateFilter: clear all entries in MyVirusCache",
      "TerminateFilter: DeleteCriticalSections",
      "TerminateFilter: shutdown completed",
      "TerminateFilter: Wait for debugging thread.",
      "DebuggingThread: ended",
      "TerminateFilter: The state of the specified object is signaled.",
      "TerminateFilter: debugging thread destroyed",
      "TerminateFilter: empty debugging queue",
  };
  ASSERT_TRUE(LinesInOrder(messages, order, LineMatch::Whole));
  // The lines logged after the debugging thread stopped are the last of the file.
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2], "TerminateFilter: debugging thread destroyed");
  EXPECT_EQ(messages.back(), "TerminateFilter: empty debugging queue");
  EXPECT_TRUE(WorkingQueue.IsEmpty());
  // The engine's lock outlives the stop, usable still by a scan that may be waiting.
  ASSERT_TRUE(EngineLock.try_lock());
  EngineLock.unlock();
  EXPECT_NE(std::find_if(messages.begin(), messages.end(),
                         [](const std::string& m) {
                           return m.rfind(
                                      "TerminateFilter: Saved http://origin.test/merged - "
                                      "Merged.Virus - 1 - ",
                                      0) == 0;
                         }),
            messages.end());
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) {
                            return m.rfind("TerminateFilter: lost cache entry", 0) == 0;
                          }),
            0);
}

TEST_F(ShutDownTest, UnwritableLogPathLeavesLinesQueued) {
  WriteDefaultConfiguration();
  SetString("DebugFilename", Dir().File("missing-folder/Torvane.log"));
  ASSERT_TRUE(Start());
  Stop();
  EXPECT_FALSE(FileExists(Dir().File("missing-folder")));
  EXPECT_FALSE(LogQueue.IsEmpty());
}

// Request threads may still log while the filter stops: the stop and its final drain
// end all the same, and the queue they leave is bounded.
TEST_F(ShutDownTest, StopEndsWhileOtherThreadsKeepLogging) {
  WriteDefaultConfiguration();
  ASSERT_TRUE(Start());
  SetDebugOutputCapture({});  // the lines would pile up in the capture
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int i = 0; i < 4; i++) {
    loggers.emplace_back([&] {
      while (!stop) {
        if (LogQueue.Bytes() < (32u << 20)) {
          DebugMsg("OnSendRawData: still logging %s", "while the filter stops");
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ExpectFinishes("the stop", [&] { Stop(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LE(LogQueue.Bytes(), kUnwrittenLogBytes);
  stop = true;
  for (auto& logger : loggers) logger.join();
  while (LogQueue.TryTake()) {
  }
}

}  // namespace
