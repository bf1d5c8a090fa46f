// The monthly statistics file: one line per detection or cached refusal.
#pragma once

#include <string>

#include "filter/core/detection_record.h"

// StatisticDirectory + local "%Y%m" + ".log" for the current time.
std::string StatisticsFileName();
// Appends "time; virus; URL; address; user" to the current month's file; a file
// that cannot be opened loses the line silently.
void AppendStatisticsLine(const DetectionRecord& record);
