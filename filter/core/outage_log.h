// The two lines of a service's outage (Redis, a clamd), written always: one when it begins,
// one when the service answers again, with the outage's start, end and length.
#pragma once

#include <chrono>
#include <string>

// "<prefix>: <service> unreachable since <time> (<why>); <consequence>"
void LogOutageStart(const char* prefix, const std::string& service,
                    std::chrono::system_clock::time_point since, const std::string& why,
                    const char* consequence);
// "<prefix>: <service> answers again; unreachable for <seconds> s, from <time> to <time>"
void LogOutageEnd(const char* prefix, const std::string& service,
                  std::chrono::system_clock::time_point since);
