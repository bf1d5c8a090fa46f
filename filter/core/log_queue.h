// The log queue: lines on their way from DebugMsg to the debugging thread, the log
// file's only writer. First in, first out, under its own lock, which is the innermost
// lock of the filter: nothing else is done while it is held.
//
// While no log file is open (before the debugging thread has opened one, while it
// cannot, after it has closed it at stop) the queue holds at most its bound in bytes:
// the oldest lines give way and are counted, so that the writer can say how many were
// lost once a file is open again. While a file is open the writer empties the queue
// every tick and no line is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

// What the queue holds at most while no log file is open.
inline constexpr size_t kUnwrittenLogBytes = 8u << 20;

struct LogLine {
  std::string szText;      // the stamped line with its line feed
  bool bRollOver = false;  // the marker that rolls the log file over (LogRollOverMarker)
};

class LogLineQueue {
 public:
  explicit LogLineQueue(size_t boundBytes = kUnwrittenLogBytes) : bound_(boundBytes) {}
  LogLineQueue(const LogLineQueue&) = delete;
  LogLineQueue& operator=(const LogLineQueue&) = delete;

  void Append(std::unique_ptr<LogLine> line);
  // Tests and takes under one hold of the lock; null when empty.
  std::unique_ptr<LogLine> TryTake();
  bool IsEmpty() const;
  // The writer says whether it has a log file open; the bound holds while none is
  // (and is applied at once when the file is closed).
  void SetFileOpen(bool open);
  // Lines dropped since the last call, and the count set back to 0.
  uint64_t TakeDroppedCount();
  // What the queued lines cost, as the bound counts it.
  size_t Bytes() const;

 private:
  static size_t Cost(const LogLine& line) { return sizeof(LogLine) + line.szText.size(); }
  void KeepBoundLocked();

  const size_t bound_;
  mutable std::mutex mutex_;
  std::deque<std::unique_ptr<LogLine>> lines_;
  size_t bytes_ = 0;
  bool fileOpen_ = false;
  uint64_t dropped_ = 0;
};
