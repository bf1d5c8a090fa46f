/*
 * Words the two outage lines and hands them to DebugMsg. Both take the outage's start from the
 * caller, as nothing is remembered here between the two calls; the end is the moment LogOutageEnd
 * runs.
 */
#include "filter/core/outage_log.h"

#include <cstdio>
#include <ctime>

#include "filter/core/debug_msg.h"

namespace {

// "2024-05-01 10:00:00.123 UTC"
std::string TimeText(std::chrono::system_clock::time_point when) {
  const time_t seconds = std::chrono::system_clock::to_time_t(when);
  tm parts{};
  gmtime_r(&seconds, &parts);
  char text[64];
  const size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  // time_t holds whole seconds only, so the milliseconds come from the time point itself: the
  // remainder by 1000 of those since 1970.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch());
  // Continues at the terminator strftime wrote, after the 19 characters of date and time.
  std::snprintf(text + length, sizeof text - length, ".%03d UTC",
                static_cast<int>(ms.count() % 1000));
  return text;
}

}  // namespace

void LogOutageStart(const char* prefix, const std::string& service,
                    std::chrono::system_clock::time_point since, const std::string& why,
                    const char* consequence) {
  // The strings TimeText returns live until the whole call has ended, so their c_str() pointers
  // stay valid while DebugMsg formats.
  DebugMsg("%s: %s unreachable since %s (%s); %s", prefix, service.c_str(), TimeText(since).c_str(),
           why.c_str(), consequence);
}

void LogOutageEnd(const char* prefix, const std::string& service,
                  std::chrono::system_clock::time_point since) {
  // Read once, so that the length and the end time printed agree: from 10:00:00.000 to
  // 10:01:30.500 gives "90.500 s".
  const auto now = std::chrono::system_clock::now();
  DebugMsg("%s: %s answers again; unreachable for %.3f s, from %s to %s", prefix, service.c_str(),
           std::chrono::duration<double>(now - since).count(), TimeText(since).c_str(),
           TimeText(now).c_str());
}
