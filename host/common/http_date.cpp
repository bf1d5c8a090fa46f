#include "host/common/http_date.h"

std::string HttpDate(time_t when) {
  tm utc{};
  gmtime_r(&when, &utc);
  char szDate[40];
  strftime(szDate, sizeof szDate, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return szDate;
}
