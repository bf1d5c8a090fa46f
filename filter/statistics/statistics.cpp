#include "filter/statistics/statistics.h"

#include <cstdio>
#include <ctime>

#include "filter/core/escape_text.h"
#include "filter/core/settings.h"
#include "platform/open_nofollow.h"

std::string StatisticsFileName() {
  time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char month[16] = {};
  std::strftime(month, sizeof month, "%Y%m", &local);
  return CurrentSettings()->StatisticDirectory + month + ".log";
}

void AppendStatisticsLine(const DetectionRecord& record) {
  FILE* file = FopenRegularNoFollow(StatisticsFileName().c_str(), "a");
  if (file == nullptr) return;
  // The URL is percent-decoded and every field comes from outside: a control character
  // in one would split the line or forge another.
  std::fprintf(file, "%lld; %s; %s; %s; %s\n", static_cast<long long>(record.lTime),
               EscapeControlCharacters(record.szVirusName).c_str(),
               EscapeControlCharacters(record.szURL).c_str(),
               EscapeControlCharacters(record.szRemoteAddr).c_str(),
               EscapeControlCharacters(record.szRemoteUser).c_str());
  std::fclose(file);
}
