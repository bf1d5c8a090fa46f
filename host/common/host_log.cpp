#include "host/common/host_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace {

const char* g_szLogName = "webproxy";
std::atomic<bool> g_bPriorities{StandardErrorIsJournal()};
// The log file's descriptor, or -1 for standard error; replaced whole on a reopen.
std::atomic<int> g_logFd{-1};
std::mutex g_fileMutex;  // the file's path and its reopening
std::string g_szLogPath;

enum class Priority { Error = 3, Warning = 4, Info = 6 };

void WriteLine(Priority priority, const char* szFormat, va_list args) {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char szStamp[40];
  size_t cb = strftime(szStamp, sizeof szStamp, "%Y-%m-%d %H:%M:%S", &local);
  snprintf(szStamp + cb, sizeof szStamp - cb, ".%03ld", static_cast<long>(now.tv_usec / 1000));

  char szText[2048];
  vsnprintf(szText, sizeof szText, szFormat, args);
  if (priority == Priority::Info && strncmp(szText, "warning: ", 9) == 0)
    priority = Priority::Warning;

  std::string line;
  if (g_bPriorities.load(std::memory_order_relaxed)) {
    line += '<';
    line += static_cast<char>('0' + static_cast<int>(priority));
    line += '>';
  }
  line += szStamp;
  line += ' ';
  line += g_szLogName;
  line += ": ";
  line += szText;
  line += '\n';
  // One write per line, so that lines from several threads never interleave.
  const int fd = g_logFd.load(std::memory_order_acquire);
  ssize_t ignored = write(fd >= 0 ? fd : STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

int OpenLogFile(const std::string& szPath, std::string& szError) {
  int fd = open(szPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) szError = szPath + ": " + strerror(errno);
  return fd;
}

}  // namespace

void SetHostLogName(const char* szName) { g_szLogName = szName; }

void SetHostLogPriorities(bool bOn) { g_bPriorities = bOn; }

bool StandardErrorIsJournal() {
  // JOURNAL_STREAM is "device:inode" of the stream journald gave the service; standard
  // error is that stream unless it was redirected.
  const char* szStream = getenv("JOURNAL_STREAM");
  if (szStream == nullptr) return false;
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  if (sscanf(szStream, "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat st {};
  return fstat(STDERR_FILENO, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

bool SetHostLogFile(const std::string& szPath, std::string& szError) {
  std::lock_guard<std::mutex> lock(g_fileMutex);
  int fd = OpenLogFile(szPath, szError);
  if (fd < 0) return false;
  g_szLogPath = szPath;
  int old = g_logFd.exchange(fd);
  if (old >= 0) close(old);
  return true;
}

bool ReopenHostLog(std::string& szError) {
  std::lock_guard<std::mutex> lock(g_fileMutex);
  if (g_szLogPath.empty()) return true;
  int fd = OpenLogFile(g_szLogPath, szError);
  if (fd < 0) return false;
  // The old descriptor stays open: a line being written by another thread may still use
  // it. dup2 moves the new file under it atomically, so the number never dangles.
  const int current = g_logFd.load();
  if (dup3(fd, current, O_CLOEXEC) < 0) {
    szError = g_szLogPath + ": " + strerror(errno);
    close(fd);
    return false;
  }
  close(fd);
  return true;
}

void HostLog(const char* szFormat, ...) {
  va_list args;
  va_start(args, szFormat);
  WriteLine(Priority::Info, szFormat, args);
  va_end(args);
}

void HostLogError(const char* szFormat, ...) {
  va_list args;
  va_start(args, szFormat);
  WriteLine(Priority::Error, szFormat, args);
  va_end(args);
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
