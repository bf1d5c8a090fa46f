#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "filter/core/debug_msg.h"
#include "filter/core/log_queue.h"
#include "platform/unique_fd.h"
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

// Only the marker line rolls the file over: a logged value that holds the keyword, in
// any case (a URL, a request method, a virus name), is an ordinary line.
TEST_F(DebugLogTest, OnlyTheMarkerLineRollsTheFileOver) {
  WriteDefaultConfiguration();
  ASSERT_TRUE(Start());
  DebugMsg("OnPreProcHeaders: url http://x/torvane.create.new.logfile");
  DebugMsg("OnPreProcHeaders: REQUEST_METHOD: Torvane.create.new.logfile");
  DebugMsg("OnPreProcHeaders: Torvane.create.new.logfile");
  ASSERT_TRUE(WaitForLogText(LogPath(), "REQUEST_METHOD: Torvane.create.new.logfile"));
  ASSERT_TRUE(WaitForLogText(LogPath(), "OnPreProcHeaders: Torvane.create.new.logfile"));
  EXPECT_FALSE(FileExists(LogPath() + ".old"));

  LogRollOverMarker("OnPreProcHeaders: Torvane.create.new.logfile");
  ASSERT_TRUE(WaitForLogText(LogPath() + ".old", "http://x/torvane.create.new.logfile"));
  ASSERT_TRUE(WaitForLogText(LogPath(), "OnPreProcHeaders: Torvane.create.new.logfile"));
  // The marker line is the first line of the new file.
  EXPECT_EQ(MessageOfLine(ReadWholeFile(LogPath()).substr(0, ReadWholeFile(LogPath()).find('\n'))),
            "OnPreProcHeaders: Torvane.create.new.logfile");

  DebugMsg("second file line");
  LogRollOverMarker("again the marker");
  ASSERT_TRUE(WaitForLogText(LogPath(), "again the marker"));
  std::string backup = ReadWholeFile(LogPath() + ".old");
  EXPECT_NE(backup.find("second file line"), std::string::npos);
  EXPECT_EQ(backup.find("http://x/torvane.create.new.logfile"), std::string::npos)
      << "the second rollover replaces the first backup";
}

// Through the request stage: its marker is written with Debug off too.
TEST_F(DebugLogTest, RolloverWorksWithDebugOff) {
  WriteDefaultConfiguration();
  SetString("Debug", "off");
  ASSERT_TRUE(Start());
  DebugMsg("line of the first file");
  host_.BeginRequest("GET", "http://proxy.test/Torvane.create.new.logfile");
  EXPECT_EQ(host_.PreprocHeaders(), SF_STATUS_REQ_FINISHED);
  ASSERT_TRUE(WaitForLogText(LogPath(), "OnPreProcHeaders: Torvane.create.new.logfile"));
  EXPECT_TRUE(WaitForLogText(LogPath() + ".old", "line of the first file"));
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

// Someone can put a FIFO at the log path (the default lies in /tmp): with no reader
// open() would block the debugging thread and the final drain for ever, with a reader
// the log would go to that reader. Neither happens; the FIFO is left as it is.
TEST_F(DebugLogTest, FifoAtTheLogPathIsNeitherWaitedForNorWritten) {
  for (bool reader : {false, true}) {
    SCOPED_TRACE(reader ? "with a reader" : "without a reader");
    std::remove(LogPath().c_str());
    ASSERT_EQ(mkfifo(LogPath().c_str(), 0666), 0);
    platform::UniqueFd readEnd(reader ? open(LogPath().c_str(), O_RDONLY | O_NONBLOCK) : -1);
    WriteDefaultConfiguration();
    ExpectFinishes("the start", [&] { ASSERT_TRUE(Start()); });
    DebugMsg("line for the log");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a tick of the writer
    ExpectFinishes("the stop", [&] { Stop(); });
    struct stat status {};
    ASSERT_EQ(lstat(LogPath().c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    if (reader) {
      char byte = 0;
      EXPECT_LE(read(readEnd.get(), &byte, 1), 0) << "the log went into the FIFO";
    }
  }
}

TEST_F(DebugLogTest, NewLogFileHasMode0640) {
  const mode_t saved = umask(022);
  WriteDefaultConfiguration();
  ASSERT_TRUE(Start());
  Stop();
  umask(saved);
  struct stat status {};
  ASSERT_EQ(stat(LogPath().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
}

// While the log file cannot be opened the queue stays within its bound, dropping the
// oldest lines; once the file can be opened it starts with a line saying how many.
TEST_F(DebugLogTest, LinesQueuedWithoutAFileAreBoundedAndTheLossIsLoggedOnceOpen) {
  WriteDefaultConfiguration();
  const std::string folder = Dir().File("later/");
  SetString("DebugFilename", folder + "Torvane.log");
  SetString("Debug", "off");
  ASSERT_TRUE(Start());
  const std::string filler(150, 'x');
  constexpr int kLines = 100000;  // about twice the bound
  for (int i = 0; i < kLines; i++) DebugMsg("line %06d %s", i, filler.c_str());
  EXPECT_LE(LogQueue.Bytes(), kUnwrittenLogBytes);
  EXPECT_FALSE(LogQueue.IsEmpty());

  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_TRUE(WaitForLogText(folder + "Torvane.log", "line 099999 "));
  const std::string content = ReadWholeFile(folder + "Torvane.log");
  const std::string first = MessageOfLine(content.substr(0, content.find('\n')));
  unsigned long long dropped = 0;
  ASSERT_EQ(std::sscanf(first.c_str(),
                        "DebuggingThread: %llu lines dropped while no log file was open", &dropped),
            1)
      << first;
  EXPECT_GT(dropped, kLines / 3u);
  EXPECT_EQ(content.find("line 000000 "), std::string::npos);  // the oldest went
  // What was kept follows without a gap, up to the newest line.
  char next[16];
  std::snprintf(next, sizeof next, "line %06llu ", dropped);
  EXPECT_NE(content.find(next), std::string::npos) << next;
  Stop();
  EXPECT_EQ(output_.Count("lines dropped while no log file was open"), 0);  // file only
}

}  // namespace
