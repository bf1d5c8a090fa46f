// The filter's guards catch faults and exceptions, log them and go on: a fuzz target
// must see them all the same. This watch reads the debug-output channel for the lines
// a guard writes when it has caught something.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "filter/core/settings.h"

class GuardReportWatch {
 public:
  GuardReportWatch();
  ~GuardReportWatch();
  GuardReportWatch(const GuardReportWatch&) = delete;
  GuardReportWatch& operator=(const GuardReportWatch&) = delete;

  // Aborts, printing what the guards logged, when one caught anything since the last
  // call. Called outside every guard, so that the abort reaches the fuzzer.
  void AbortOnReport();
  std::string Lines() const;
  // The messages of the captured lines, without their stamps.
  std::vector<std::string> Messages() const;
  void Reset();

 private:
  void Take(const std::string& line);

  mutable std::mutex lock_;
  std::string lines_;  // everything the channel received since Reset
  std::string reports_;
};

// Drops the lines queued for the log file.
void DropQueuedLogLines();

// For a target that calls the filter's functions without starting the filter: a fault
// inside a guard goes on to the fuzzer, and the settings are the defaults with Debug on
// (the log lines are part of what runs) and what change sets. Returns the watch.
GuardReportWatch& CallFilterFunctions(const std::function<void(Settings&)>& change);
// The end of one input of such a target: the lines queued for the log file dropped (no
// thread writes them), and a report of a guard fails the input.
void EndInput(GuardReportWatch& watch);
