/*
 * Hands log lines from many threads to the writer, keeping bytes_ equal to the summed cost of the
 * queued lines under one mutex. Opening or closing the file lifts or restores the bound, and drops
 * add up until the writer collects them.
 */
#include "filter/core/log_queue.h"

void LogLineQueue::Append(std::unique_ptr<LogLine> line) {
  // Measured before the move below leaves line null.
  const size_t cost = Cost(*line);
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
  bytes_ += cost;
  if (!fileOpen_) KeepBoundLocked();
}

std::unique_ptr<LogLine> LogLineQueue::TryTake() {
  std::lock_guard lock(mutex_);
  if (lines_.empty()) return nullptr;
  std::unique_ptr<LogLine> first = std::move(lines_.front());
  lines_.pop_front();
  bytes_ -= Cost(*first);
  return first;
}

bool LogLineQueue::IsEmpty() const {
  std::lock_guard lock(mutex_);
  return lines_.empty();
}

void LogLineQueue::SetFileOpen(bool open) {
  std::lock_guard lock(mutex_);
  fileOpen_ = open;
  if (!fileOpen_) KeepBoundLocked();
}

uint64_t LogLineQueue::TakeDroppedCount() {
  std::lock_guard lock(mutex_);
  // Read and reset under one hold, so a drop in between is not lost.
  const uint64_t dropped = dropped_;
  dropped_ = 0;
  return dropped;
}

size_t LogLineQueue::Bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

// The newest line stays even when it alone is over the bound.
void LogLineQueue::KeepBoundLocked() {
  while (bytes_ > bound_ && lines_.size() > 1) {
    // Subtracted first, because pop_front destroys the line.
    bytes_ -= Cost(*lines_.front());
    lines_.pop_front();
    dropped_++;
  }
}
