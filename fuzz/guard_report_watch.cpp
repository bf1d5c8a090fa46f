#include "fuzz/guard_report_watch.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "filter/core/crash_report.h"
#include "filter/core/debug_msg.h"
#include "platform/debug_output.h"

namespace {

// The message of a stamped line ("dd-mm-yyyy hh:mm:ss.mmm (tid): message\n").
std::string_view MessageOf(std::string_view line) {
  const size_t stamp = line.find("): ");
  if (stamp != std::string_view::npos) line.remove_prefix(stamp + 3);
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return line;
}

// Whether a message is one a guard writes when it has caught something: the crash
// report ("Torvane: ..."), or a handler's line ("Stage: error exception ...", and those
// of the response buffer). Logged values come behind a fixed text of their own
// and have their line breaks escaped, so they cannot pass for one.
bool IsGuardReport(std::string_view message) {
  if (message.starts_with("Torvane: ") ||
      message.starts_with("OnSendRawData: PageFaultExceptionFilter raised") ||
      message.starts_with("PageFaultExceptionFilter: exception code")) {
    return true;
  }
  const size_t colon = message.find(": ");
  return colon != std::string_view::npos &&
         message.substr(colon + 2).starts_with("error exception ") &&
         message.substr(0, colon).find_first_of(" :") == std::string_view::npos;
}

}  // namespace

GuardReportWatch::GuardReportWatch() {
  SetDebugOutputCapture([this](std::string_view text) { Take(std::string(text)); });
}

GuardReportWatch::~GuardReportWatch() { SetDebugOutputCapture({}); }

void GuardReportWatch::Take(const std::string& line) {
  std::lock_guard hold(lock_);
  lines_ += line;
  if (line.empty() || line.back() != '\n') lines_ += '\n';
  if (IsGuardReport(MessageOf(line))) reports_ += line;
}

void GuardReportWatch::AbortOnReport() {
  std::string reports;
  {
    std::lock_guard hold(lock_);
    reports.swap(reports_);
  }
  if (reports.empty()) return;
  std::fprintf(stderr, "fuzz: a guard caught a fault or an exception:\n%s\nfuzz: the lines:\n%s",
               reports.c_str(), Lines().c_str());
  std::abort();
}

std::string GuardReportWatch::Lines() const {
  std::lock_guard hold(lock_);
  return lines_;
}

std::vector<std::string> GuardReportWatch::Messages() const {
  const std::string lines = Lines();
  std::vector<std::string> messages;
  for (size_t at = 0; at < lines.size();) {
    const size_t end = lines.find('\n', at);
    const size_t next = end == std::string::npos ? lines.size() : end + 1;
    messages.emplace_back(MessageOf(std::string_view(lines).substr(at, next - at)));
    at = next;
  }
  return messages;
}

void GuardReportWatch::Reset() {
  std::lock_guard hold(lock_);
  lines_.clear();
}

GuardReportWatch& CallFilterFunctions(const std::function<void(Settings&)>& change) {
  CrashPassExceptionOn = 1;
  static GuardReportWatch* watch = new GuardReportWatch();
  auto settings = std::make_shared<Settings>();
  settings->Debug = true;
  change(*settings);
  PublishSettings(settings);
  return *watch;
}

void DropQueuedLogLines() {
  while (LogQueue.TryTake()) {
  }
}

void EndInput(GuardReportWatch& watch) {
  DropQueuedLogLines();
  watch.AbortOnReport();
  watch.Reset();
}
