#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "filter/core/debug_msg.h"
#include "tests/support/filter_fixture.h"

namespace {

class DebugLogTest : public FilterTest {
 protected:
  // Waits (bounded) until the log file holds text.
  bool WaitForLogText(const std::string& path, const std::string& text) {
    for (int i = 0; i < 100; ++i) {
      if (ReadWholeFile(path).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
};

TEST_F(DebugLogTest, OnlyTheExactMarkerRollsTheFileOver) {
  WriteDefaultConfiguration();
  ASSERT_TRUE(Start());
  DebugMsg("OnPreProcHeaders: url http://x/torvane.create.new.logfile");
  ASSERT_TRUE(WaitForLogText(LogPath(), "torvane.create.new.logfile"));
  EXPECT_FALSE(FileExists(LogPath() + ".old"));

  DebugMsg("OnPreProcHeaders: Torvane.create.new.logfile");
  ASSERT_TRUE(WaitForLogText(LogPath() + ".old", "http://x/torvane.create.new.logfile"));
  ASSERT_TRUE(WaitForLogText(LogPath(), "OnPreProcHeaders: Torvane.create.new.logfile"));
  // The marker line is the first line of the new file.
  EXPECT_EQ(MessageOfLine(ReadWholeFile(LogPath()).substr(0, ReadWholeFile(LogPath()).find('\n'))),
            "OnPreProcHeaders: Torvane.create.new.logfile");

  DebugMsg("second file line");
  DebugMsg("again Torvane.create.new.logfile");
  ASSERT_TRUE(WaitForLogText(LogPath(), "again Torvane.create.new.logfile"));
  std::string backup = ReadWholeFile(LogPath() + ".old");
  EXPECT_NE(backup.find("second file line"), std::string::npos);
  EXPECT_EQ(backup.find("http://x/torvane.create.new.logfile"), std::string::npos)
      << "the second rollover replaces the first backup";
}

TEST_F(DebugLogTest, RolloverWorksWithDebugOff) {
  WriteDefaultConfiguration();
  SetString("Debug", "off");
  ASSERT_TRUE(Start());
  DebugMsg("OnPreProcHeaders: Torvane.create.new.logfile");
  ASSERT_TRUE(WaitForLogText(LogPath(), "OnPreProcHeaders: Torvane.create.new.logfile"));
  EXPECT_TRUE(FileExists(LogPath() + ".old"));
}

TEST_F(DebugLogTest, BurstReachesTheFileWithoutWaitingForShutdown) {
  WriteDefaultConfiguration();
  ASSERT_TRUE(Start());
  for (int i = 0; i < 250; ++i) DebugMsg("burst line %03d", i);
  ASSERT_TRUE(WaitForLogText(LogPath(), "burst line 249"));
  std::string content = ReadWholeFile(LogPath());
  for (int i = 0; i < 250; ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "burst line %03d\n", i);
    EXPECT_NE(content.find(text), std::string::npos) << text;
  }
  EXPECT_TRUE(WaitForLogText(LogPath(), "DebuggingThread: alive"));
}

TEST_F(DebugLogTest, SymbolicLinkAtTheLogPathIsNotFollowed) {
  WriteDefaultConfiguration();
  std::string target = Dir().File("elsewhere.txt");
  WriteWholeFile(target, "precious\n");
  ASSERT_EQ(symlink(target.c_str(), LogPath().c_str()), 0);
  ASSERT_TRUE(Start());
  Stop();
  EXPECT_EQ(ReadWholeFile(target), "precious\n");
}

}  // namespace
