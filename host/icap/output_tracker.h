// What the filters let through, beside what they were given, until the service
// chooses its answer: 204 (the client keeps its own copy) only when everything
// the filters let through is exactly what they were given, otherwise the bytes
// they let through as the adapted message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class OutputTracker {
 public:
  // A new message. bComparable false: the filters were given other bytes than
  // the client sent (header fields added for them), so no output counts as
  // unchanged.
  void Reset(bool bComparable);

  // Bytes handed to the filters, in order.
  void AddGiven(std::string_view bytes);
  // Bytes the filters let through or wrote, in order.
  void AddOutput(std::string_view bytes);

  // Every byte given came out again, unchanged and in order, and nothing else.
  bool AllOutUnchanged() const { return bSame_ && cbOut_ == cbGiven_; }
  // The output so far differs from what was given (or cannot be compared).
  bool Changed() const { return !bSame_; }
  // The output so far.
  std::string_view Output() const;
  uint64_t OutputBytes() const { return cbOut_; }
  // The bytes held for the choice.
  size_t HeldBytes() const { return given_.size() + changed_.size(); }
  // The choice is made: nothing more is held.
  void Release();

 private:
  // Beyond this many held bytes the given bytes are no longer kept for the
  // comparison: the output then counts as changed (it is sent as it is). A filter that
  // holds a large body keeps it in its own files; a copy here would cost the service
  // as much memory as the body (Squid offers no 204 for such a body anyway).
  static constexpr size_t kMaxCompared = 2 * 1024 * 1024;

  bool bSame_ = true;
  uint64_t cbGiven_ = 0;
  uint64_t cbOut_ = 0;
  std::string given_;    // while bSame_: the bytes given, from the first
  std::string changed_;  // once changed: the output, from the first
};
