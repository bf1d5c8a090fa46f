/*
 * Appends one line per detection to a log file named by the local year and month, so the first
 * detection of a new month starts a new file.
 */
#include "filter/cache/statistics.h"

#include <cstdio>
#include <ctime>

#include "filter/config/settings.h"
#include "platform/open_nofollow.h"

std::string StatisticsFileName() {
  time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char month[16] = {};
  std::strftime(month, sizeof month, "%Y%m", &local);
  // No separator is inserted here, so StatisticDirectory must already end in one.
  return CurrentSettings()->StatisticDirectory + month + ".log";
}

void AppendStatisticsLine(const DetectionRecord& record) {
  FILE* file = FopenNoFollow(StatisticsFileName().c_str(), "a");
  if (file == nullptr) return;
  std::fprintf(file, "%d; %s; %s; %s; %s\n", record.lTime, record.szVirusName.c_str(), record.szURL,
               record.szRemoteAddr, record.szRemoteUser);
  std::fclose(file);
}
