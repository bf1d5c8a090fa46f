#include "filter/statistics/statistics.h"

#include <cstdio>
#include <ctime>

#include "filter/core/settings.h"
#include "platform/open_nofollow.h"

namespace {

// A field as it may stand in the line: the URL is percent-decoded, so it can carry
// line breaks and other control characters that would split or forge lines. Those
// are written percent-encoded again.
std::string FieldText(const char* text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string field;
  for (const char* p = text; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F) {
      field += '%';
      field += kHex[c >> 4];
      field += kHex[c & 0x0F];
    } else {
      field += static_cast<char>(c);
    }
  }
  return field;
}

}  // namespace

std::string StatisticsFileName() {
  time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char month[16] = {};
  std::strftime(month, sizeof month, "%Y%m", &local);
  return CurrentSettings()->StatisticDirectory + month + ".log";
}

void AppendStatisticsLine(const DetectionRecord& record) {
  FILE* file = FopenNoFollow(StatisticsFileName().c_str(), "a");
  if (file == nullptr) return;
  std::fprintf(file, "%d; %s; %s; %s; %s\n", record.lTime,
               FieldText(record.szVirusName.c_str()).c_str(), FieldText(record.szURL).c_str(),
               FieldText(record.szRemoteAddr).c_str(), FieldText(record.szRemoteUser).c_str());
  std::fclose(file);
}
