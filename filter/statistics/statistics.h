// The monthly statistics file: one line per detection or cached refusal.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "filter/core/detection_record.h"

// StatisticDirectory + local "%Y%m" + ".log" for the current time.
std::string StatisticsFileName();
// Appends "time; virus; URL; address; user" per record to the current month's file,
// opened once for them all; the URL percent-decoded. A field never holds the separator
// ";" or a control character: each is written as %XX. A file that cannot be opened
// loses the lines silently.
void AppendStatisticsLines(const std::vector<std::unique_ptr<DetectionRecord>>& records);
void AppendStatisticsLine(const DetectionRecord& record);
