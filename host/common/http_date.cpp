/*
 * Formats times as GMT header dates and keeps the current one per thread, so that it needs no
 * lock.
 */
#include "host/common/http_date.h"

std::string HttpDate(time_t when) {
  tm utc{};
  gmtime_r(&when, &utc);
  char szDate[40];
  strftime(szDate, sizeof szDate, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return szDate;
}

// The reference is to the calling thread's own string, whose text a later call may change.
const std::string& CurrentHttpDate() {
  thread_local time_t made = 0;
  thread_local std::string date;
  const time_t now = time(nullptr);
  if (now != made || date.empty()) {
    date = HttpDate(now);
    made = now;
  }
  return date;
}
