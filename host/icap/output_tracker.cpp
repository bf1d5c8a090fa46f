#include "host/icap/output_tracker.h"

void OutputTracker::Reset(bool bComparable) {
  bSame_ = bComparable;
  cbGiven_ = 0;
  cbOut_ = 0;
  given_.clear();
  changed_.clear();
}

void OutputTracker::AddGiven(std::string_view bytes) {
  cbGiven_ += bytes.size();
  if (!bSame_) return;
  if (given_.size() + bytes.size() > kMaxCompared) {
    // Too much to keep twice: what was let through so far becomes the output as
    // it is, and everything after it is sent as it comes.
    changed_.assign(given_, 0, static_cast<size_t>(cbOut_));
    given_.clear();
    given_.shrink_to_fit();
    bSame_ = false;
    return;
  }
  given_.append(bytes);
}

void OutputTracker::AddOutput(std::string_view bytes) {
  if (bSame_) {
    size_t at = static_cast<size_t>(cbOut_);
    if (at + bytes.size() <= given_.size() && given_.compare(at, bytes.size(), bytes) == 0) {
      cbOut_ += bytes.size();
      return;
    }
    changed_.assign(given_, 0, at);
    given_.clear();
    bSame_ = false;
  }
  changed_.append(bytes);
  cbOut_ += bytes.size();
}

std::string_view OutputTracker::Output() const {
  if (bSame_) return std::string_view(given_).substr(0, static_cast<size_t>(cbOut_));
  return changed_;
}

void OutputTracker::Release() {
  given_.clear();
  given_.shrink_to_fit();
  changed_.clear();
  changed_.shrink_to_fit();
}
