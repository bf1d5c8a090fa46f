// DebugMsg: formats and stamps a line, sends it to the debug-output channel and
// queues it for the debugging thread.
#include "filter/core/debug_msg.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

#include "filter/core/crash_report.h"
#include "filter/core/escape_text.h"
#include "platform/debug_output.h"
#include "platform/thread.h"

LogLineQueue LogQueue;

namespace {

// Depth of DebugMsg calls on this thread: a fault report from inside DebugMsg
// goes only to the debug-output channel, so reports cannot nest without end.
thread_local int tDebugMsgDepth = 0;

struct DepthScope {
  DepthScope() { ++tDebugMsgDepth; }
  ~DepthScope() { --tDebugMsgDepth; }
};

std::string FormatMessage(const char* format, va_list args) {
  if (format == nullptr) return {};
  char small[512];
  va_list copy;
  va_copy(copy, args);
  int length = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (length <= 0) return {};
  if (static_cast<size_t>(length) < sizeof small) return std::string(small, length);
  std::vector<char> large(static_cast<size_t>(length) + 1);
  std::vsnprintf(large.data(), large.size(), format, args);
  return std::string(large.data(), length);
}

std::string Prefix() {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm utc{};
  time_t seconds = now.tv_sec;
  gmtime_r(&seconds, &utc);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%d-%m-%Y %H:%M:%S", &utc);
  char prefix[128];
  std::snprintf(prefix, sizeof prefix, "%s.%03u (%lu): ", stamp,
                static_cast<unsigned>(now.tv_usec / 1000),
                static_cast<unsigned long>(GetCurrentThreadId()));
  return prefix;
}

// Stamps the message with its control characters escaped (values from outside must
// not split the line or forge another), sends it to the debug-output channel and
// queues it.
void QueueMessage(const std::string& message, bool bRollOver) {
  auto line = std::make_unique<LogLine>();
  line->szText = StampLine(EscapeControlCharacters(message));
  line->bRollOver = bRollOver;
  OutputDebugString(line->szText.c_str());
  LogQueue.Append(std::move(line));
}

// Runs a logging step so that it never throws: a fault is reported by the crash report.
template <class Body>
void NeverThrowing(Body&& body) {
  try {
    platform::Guarded(body, CrashReport,
                      [] { DebugMsg("DebugMsg: error exception in DebugMsgFunc"); });
  } catch (...) {
    // The crash report asked to pass the exception on; logging never throws.
  }
}

}  // namespace

std::string StampLine(const std::string& message) { return Prefix() + message + '\n'; }

void DebugMsgFunc(const char* format, va_list args) {
  QueueMessage(FormatMessage(format, args), false);
}

void DebugMsg(const char* format, ...) {
  DepthScope depth;
  va_list args;
  va_start(args, format);
  if (tDebugMsgDepth > 2) {
    // Called from the fault handling of a DebugMsg that was itself reporting a
    // fault: format without a guard and do not queue, so a broken logger cannot
    // recurse.
    std::string text = EscapeControlCharacters(FormatMessage(format, args));
    va_end(args);
    OutputDebugString(text.c_str());
    return;
  }
  NeverThrowing([&] { DebugMsgFunc(format, args); });
  va_end(args);
}

void LogRollOverMarker(const char* message) {
  DepthScope depth;
  NeverThrowing([&] { QueueMessage(message, true); });
}
