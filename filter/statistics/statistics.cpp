/*
 * Appends detections as text lines to a log file whose name is worked out from the clock at each
 * call. No file stays open between calls, so a new month starts its own file without further
 * action.
 */
#include "filter/statistics/statistics.h"

#include <cstdio>
#include <ctime>

#include "filter/core/decode_url.h"
#include "filter/core/escape_text.h"
#include "filter/core/settings.h"
#include "platform/open_nofollow.h"

namespace {

// Every field comes from outside and the URL is percent-decoded: a control character
// would split the line or forge another, a ";" would forge fields.
std::string Field(std::string_view text) { return EscapeControlCharacters(text, ";"); }

void WriteLine(FILE* file, const DetectionRecord& record) {
  // Decoding must come before escaping: "%3B" in a URL becomes ";" and is then escaped, while the
  // other order would let the bare separator through.
  std::fprintf(file, "%lld; %s; %s; %s; %s\n", static_cast<long long>(record.lTime),
               Field(record.szVirusName).c_str(), Field(DecodedURL(record.szURI)).c_str(),
               Field(record.szRemoteAddr).c_str(), Field(record.szRemoteUser).c_str());
}

}  // namespace

std::string StatisticsFileName() {
  time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char month[16] = {};
  std::strftime(month, sizeof month, "%Y%m", &local);
  // No slash is put in between, so the setting must end with its own.
  return CurrentSettings()->StatisticDirectory + month + ".log";
}

void AppendStatisticsLines(const std::vector<std::unique_ptr<DetectionRecord>>& records) {
  // Opening with "a" would create an empty file.
  if (records.empty()) return;
  // The month is that of writing, not of record.lTime.
  FILE* file = FopenRegularNoFollow(StatisticsFileName().c_str(), "a");
  if (file == nullptr) return;
  for (const auto& record : records) WriteLine(file, *record);
  std::fclose(file);
}

void AppendStatisticsLine(const DetectionRecord& record) {
  FILE* file = FopenRegularNoFollow(StatisticsFileName().c_str(), "a");
  if (file == nullptr) return;
  WriteLine(file, record);
  std::fclose(file);
}
