// The stats endpoint of a host program as a test reads it: its address from the log,
// a GET of a path, a sample's value, and promtool's check of the metrics text.
#pragma once

#include <string>

// "127.0.0.1:PORT" of the log line "stats endpoint on http://ADDR/metrics"; "" without one.
std::string StatsAddressIn(const std::string& log);

struct StatsReply {
  int iStatus = 0;  // 0: no answer
  std::string body;
};
// curl -X method http://address/path.
StatsReply GetStats(const std::string& address, const std::string& path,
                    const std::string& method = "GET");

// The value of the sample with exactly this name and these labels ("name{a=\"b\"}"),
// or -1 when the text has none.
double SampleValue(const std::string& metrics, const std::string& sample);

// promtool: $PROMTOOL, the one install-promtool.sh unpacks, or one on the PATH; "" if none.
std::string PromtoolPath();
// "" when `promtool check metrics` accepts the text, else what it says.
std::string PromtoolProblems(const std::string& metrics, const std::string& scratchFile);
