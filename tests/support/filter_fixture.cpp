/*
 * Gives filter tests a whole life cycle inside one process. The fixture's constructor points the
 * registry at a file in the test's own folder, the setters write configuration there, and Start
 * and Stop call the module's exported entry points. Configuration goes in before Start. The
 * capture object collects debug output alongside, and its query methods work on copies of the
 * captured lines.
 */
#include "tests/support/filter_fixture.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/registry.h"
#include "filter/core/settings.h"
#include "platform/debug_output.h"

ISAPI_EXPORT BOOL GetFilterVersion(HTTP_FILTER_VERSION* pVer);
ISAPI_EXPORT BOOL TerminateFilter(DWORD dwFlags);

std::string MonthlyStatisticsFile(const std::string& folder) {
  char month[16];
  time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  std::strftime(month, sizeof month, "%Y%m", &local);
  return folder + month + ".log";
}

DebugOutputCapture::DebugOutputCapture() {
  // The callback keeps a pointer to this object, so the destructor replaces it with an empty one
  // before lines_ goes away. The lock lets text arrive from one thread while another reads.
  SetDebugOutputCapture([this](std::string_view text) {
    std::lock_guard guard(lock_);
    lines_.emplace_back(text);
  });
}

DebugOutputCapture::~DebugOutputCapture() { SetDebugOutputCapture({}); }

std::vector<std::string> DebugOutputCapture::Lines() const {
  std::lock_guard guard(lock_);
  return lines_;
}

std::vector<std::string> DebugOutputCapture::Messages() const {
  std::vector<std::string> messages;
  for (const auto& line : Lines()) messages.push_back(MessageOfLine(line));
  return messages;
}

bool DebugOutputCapture::Contains(const std::string& text) const { return Count(text) > 0; }

int DebugOutputCapture::Count(const std::string& text) const {
  int count = 0;
  for (const auto& line : Lines()) {
    if (line.find(text) != std::string::npos) count++;
  }
  return count;
}

std::string MessageOfLine(const std::string& line) {
  std::string text = line;
  size_t stamp = text.find("): ");
  // The stamp's "): " comes early: with thread id 12345 it is at index 30, and the text starts at
  // 33. A match at 40 or later is taken as part of the message, so an unstamped line stays whole.
  if (stamp != std::string::npos && stamp < 40) text = text.substr(stamp + 3);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

FilterTest::FilterTest() { setenv("TORVANE_REGISTRY", dir_.File("registry.reg").c_str(), 1); }

FilterTest::~FilterTest() {
  // Runs before the members are destroyed, so the filter stops while its folder and the output
  // capture still exist.
  if (started_) Stop();
}

void FilterTest::SetString(const std::string& name, const std::string& value) {
  WriteRegistryString(kConfigurationKey, name.c_str(), value.c_str());
}

void FilterTest::SetDword(const std::string& name, uint32_t value) {
  WriteRegistryDword(kConfigurationKey, name.c_str(), value);
}

void FilterTest::WriteDefaultConfiguration() {
  mkdir(dir_.File("scan").c_str(), 0700);
  mkdir(dir_.File("stat").c_str(), 0700);
  mkdir(dir_.File("tmp").c_str(), 0700);
  SetString("DebugFilename", LogPath());
  SetString("Debug", "on");
  SetString("StatisticDirectory", dir_.File("stat"));
  SetString("ClamAVScanDirectory", dir_.File("scan"));
  SetString("ClamAVTempDirectory", dir_.File("tmp"));
  SetString("VirusCacheFilename", dir_.File("viruscache.txt"));
  SetString("URIexceptionFilename", dir_.File("exceptions.txt"));
  SetString("AccessForbiddenPageTemplateFilename", dir_.File("template.html"));
  SetString("UseClamAVLibrary", "off");
}

bool FilterTest::Start() {
  started_ = GetFilterVersion(&version_) == TRUE;
  return started_;
}

void FilterTest::Stop() {
  if (!started_) return;
  // Cleared first, so a second Stop, or the destructor after an explicit one, does not call
  // TerminateFilter again.
  started_ = false;
  TerminateFilter(0);
}
