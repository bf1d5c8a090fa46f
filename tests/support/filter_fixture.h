// Test fixture for in-process filter tests: a private folder, a private registry
// file holding the filter's configuration, the debug-output channel captured, and
// the filter started and stopped as the host does it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/fake_host.h"
#include "tests/support/test_files.h"

// The statistics file of the current month in folder (ending in "/"): local
// "%Y%m" + ".log".
std::string MonthlyStatisticsFile(const std::string& folder);

// Captures every text sent to the debug-output channel while it lives.
class DebugOutputCapture {
 public:
  DebugOutputCapture();
  ~DebugOutputCapture();
  std::vector<std::string> Lines() const;
  // The texts of captured lines without their time and thread stamp.
  std::vector<std::string> Messages() const;
  bool Contains(const std::string& text) const;
  int Count(const std::string& text) const;

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

// The message of a stamped log line ("dd-mm-yyyy hh:mm:ss.mmm (tid): text\n" -> text).
std::string MessageOfLine(const std::string& line);

class FilterTest : public ::testing::Test {
 protected:
  FilterTest();
  ~FilterTest() override;

  // Configuration values under the filter's key (before Start).
  void SetString(const std::string& name, const std::string& value);
  void SetDword(const std::string& name, uint32_t value);
  // Writes a configuration that keeps every file inside the test folder, Debug on
  // (logging to LogPath()) and the command-line scanner selected.
  void WriteDefaultConfiguration();

  // GetFilterVersion, as the host calls it; true when it succeeded.
  bool Start();
  // TerminateFilter (once; the destructor calls it when a test did not).
  void Stop();

  std::string LogPath() const { return dir_.File("Torvane.log"); }
  const TempDir& Dir() const { return dir_; }

  TempDir dir_;
  DebugOutputCapture output_;
  FakeHost host_;
  HTTP_FILTER_VERSION version_{};
  bool started_ = false;
};
