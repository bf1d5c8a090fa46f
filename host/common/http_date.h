// Dates as HTTP and ICAP heads carry them (IMF-fixdate).
#pragma once

#include <ctime>
#include <string>

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(time_t when);
// The date of now, made once a second for each thread that asks.
const std::string& CurrentHttpDate();
