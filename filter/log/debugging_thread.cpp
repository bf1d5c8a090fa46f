// The debugging thread: the only writer of the log file, with rollover.
#include "filter/log/debugging_thread.h"

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "filter/core/crash_report.h"
#include "filter/core/debug_msg.h"
#include "filter/core/debug_output_line.h"
#include "filter/core/settings.h"
#include "platform/debug_output.h"
#include "platform/open_nofollow.h"
#include "platform/unique_fd.h"

std::atomic<uint32_t> bStopDebuggingThread{0};

namespace {

constexpr int kLinesPerBatch = 99;
// The final drain at stop writes for this long at most: request threads may still be
// logging, and the stop must end.
constexpr std::chrono::milliseconds kFinalDrainTime{2000};

struct FileCloser {
  void operator()(FILE* file) const {
    if (file != nullptr) std::fclose(file);
  }
};
using LogFile = std::unique_ptr<FILE, FileCloser>;

// Opens the log for appending: only a regular file, never through a symbolic link, and
// without blocking, so that a FIFO someone put at the path cannot hold the thread in
// open(). Created with mode 0640. Null for anything else.
LogFile OpenLogFile(const std::string& path) {
  platform::UniqueFd fd = OpenRegularNoFollow(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0640);
  if (!fd.valid()) return nullptr;
  LogFile file(fdopen(fd.get(), "a"));
  if (file) fd.release();  // the stream owns it now
  return file;
}

// Sleeps about one tick; returns early once the stop flag is set.
void SleepOneTick() {
  for (int slice = 0; slice < 20 && bStopDebuggingThread == 0; ++slice) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Closes the file, keeps it as "<path>.old" (replacing an older one) and opens a
// new one at the path in force. Null when the new file cannot be opened.
LogFile RollOver(LogFile file) {
  OutputDebugString("DebuggingThread: close logfile");
  std::fflush(file.get());
  file.reset();
  std::string path = CurrentSettings()->DebugFilename;
  std::string backup = path + ".old";
  OutputDebugString("DebuggingThread: rename logfile");
  std::remove(backup.c_str());
  std::rename(path.c_str(), backup.c_str());
  OutputDebugString("DebuggingThread: open logfile");
  return OpenLogFile(path);
}

// Tells the log queue that a log file is open for as long as it lives: the queue is
// bounded only while none is.
struct FileOpenMark {
  FileOpenMark() { LogQueue.SetFileOpen(true); }
  ~FileOpenMark() { LogQueue.SetFileOpen(false); }
  FileOpenMark(const FileOpenMark&) = delete;
  FileOpenMark& operator=(const FileOpenMark&) = delete;
};

// The first line in a file opened after lines were dropped: how many.
void WriteDroppedLine(FILE* file) {
  const uint64_t dropped = LogQueue.TakeDroppedCount();
  if (dropped == 0) return;
  char message[128];
  std::snprintf(message, sizeof message,
                "DebuggingThread: %llu lines dropped while no log file was open",
                static_cast<unsigned long long>(dropped));
  std::fputs(StampLine(message).c_str(), file);
}

}  // namespace

bool DebuggingThread() {
  LogFile file = OpenLogFile(CurrentSettings()->DebugFilename);
  if (!file) return false;
  FileOpenMark fileOpen;
  WriteDroppedLine(file.get());
  if (DebugOn()) DebugMsg("DebuggingThread: started");

  unsigned counter = 0;
  while (bStopDebuggingThread == 0) {
    int step = 0;
    bool fileLost = false;
    try {
      if (counter % 1000 == 0) {
        ToDebugOutput(AlsoToLog::WhileDebugOn, "DebuggingThread: alive");
        if (counter > 1000000) counter = 0;
      }
      SleepOneTick();
      ++counter;
      // Every queued line, in batches with a flush after each, so that the queue
      // cannot outgrow the writer; at stop the final drain takes over.
      bool more = true;
      while (more && !fileLost && bStopDebuggingThread == 0) {
        int written = 0;
        while (written < kLinesPerBatch) {
          step = 1;
          std::unique_ptr<LogLine> line = LogQueue.TryTake();
          step = 2;
          if (!line) {
            more = false;
            break;
          }
          if (line->bRollOver) {
            file = RollOver(std::move(file));
            if (!file) {
              fileLost = true;
              break;
            }
          }
          std::fputs(line->szText.c_str(), file.get());
          ++written;
        }
        if (file) std::fflush(file.get());
      }
    } catch (...) {
      OutputDebugString("DebuggingThread: error exception");
      ToDebugOutput(AlsoToLog::Never, " Letzte Zeile: %d", step);
      if (file) std::fflush(file.get());
    }
    if (fileLost) return true;  // the run ends; the next one opens the file anew
  }
  file.reset();
  if (DebugOn()) DebugMsg("DebuggingThread: ended");
  return true;
}

void DebuggingThreadFunc() {
  while (bStopDebuggingThread == 0) {
    bool opened = true;
    GuardedByCrashReport([&] { opened = DebuggingThread(); },
                         "DebuggingThread: error exception in DebuggingThreadFunc");
    // A log file that cannot be opened is tried again after a tick, not at once.
    if (!opened) SleepOneTick();
  }
}

void DrainLogQueueToFile() {
  LogFile file = OpenLogFile(CurrentSettings()->DebugFilename);
  if (!file) return;
  WriteDroppedLine(file.get());
  const auto end = std::chrono::steady_clock::now() + kFinalDrainTime;
  while (std::chrono::steady_clock::now() < end) {
    auto line = LogQueue.TryTake();
    if (!line) break;
    std::fputs(line->szText.c_str(), file.get());
  }
  std::fflush(file.get());
}
