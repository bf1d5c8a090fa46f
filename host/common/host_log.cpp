#include "host/common/host_log.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

namespace {

const char* g_szLogName = "webproxy";

}  // namespace

void SetHostLogName(const char* szName) { g_szLogName = szName; }

void HostLog(const char* szFormat, ...) {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char szStamp[40];
  size_t cb = strftime(szStamp, sizeof szStamp, "%Y-%m-%d %H:%M:%S", &local);
  snprintf(szStamp + cb, sizeof szStamp - cb, ".%03ld", static_cast<long>(now.tv_usec / 1000));

  char szText[2048];
  va_list args;
  va_start(args, szFormat);
  vsnprintf(szText, sizeof szText, szFormat, args);
  va_end(args);

  // One write per line, so that lines from several threads never interleave.
  std::string line = std::string(szStamp) + " " + g_szLogName + ": " + szText + "\n";
  ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

std::string LogSafe(std::string_view text) {
  std::string out;
  AppendLogSafe(out, text);
  return out;
}

void AppendLogSafe(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c >= 0x7f) {
      char szHex[5];
      snprintf(szHex, sizeof szHex, "\\x%02x", c);
      out += szHex;
    } else {
      out += static_cast<char>(c);
    }
  }
}
