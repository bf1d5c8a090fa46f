/*
 * Sends each debug text first to the route chosen by the environment, then to the installed
 * capture, if there is one. The route is read once, at the first non-null text, so later changes
 * to the variable have no effect. The capture can be swapped at run time under gCaptureLock.
 */
#include "platform/debug_output.h"

#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

enum class Route { None, Stderr, Syslog };

Route RouteFromEnvironment() {
  const char* value = std::getenv("TORVANE_DEBUG_OUTPUT");
  if (value == nullptr) return Route::None;
  if (std::strcmp(value, "stderr") == 0) return Route::Stderr;
  if (std::strcmp(value, "syslog") == 0) return Route::Syslog;
  return Route::None;
}

using Capture = std::function<void(std::string_view)>;

std::mutex gCaptureLock;
std::shared_ptr<const Capture> gCapture;  // guarded by gCaptureLock

}  // namespace

void OutputDebugString(const char* text) {
  if (text == nullptr) return;
  static const Route route = RouteFromEnvironment();
  switch (route) {
    case Route::Stderr:
      std::fputs(text, stderr);
      if (*text != '\0' && text[std::strlen(text) - 1] != '\n') std::fputc('\n', stderr);
      break;
    case Route::Syslog:
      // The fixed format keeps percent signs in text from being read as conversions.
      syslog(LOG_DEBUG, "%s", text);
      break;
    case Route::None:
      break;
  }
  std::shared_ptr<const Capture> capture;
  {
    std::lock_guard lock(gCaptureLock);
    // The copy keeps the capture alive if another thread replaces it. Calling it after the lock is
    // released lets it use SetDebugOutputCapture itself without deadlock, but it may still be
    // running after its removal.
    capture = gCapture;
  }
  if (capture) (*capture)(text);
}

void SetDebugOutputCapture(std::function<void(std::string_view)> capture) {
  std::lock_guard lock(gCaptureLock);
  if (capture) {
    gCapture = std::make_shared<const Capture>(std::move(capture));
  } else {
    gCapture.reset();
  }
}
