#include "filter/exceptions/uri_exceptions.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "filter/core/crash_report.h"
#include "filter/core/debug_msg.h"
#include "filter/core/settings.h"
#include "platform/open_nofollow.h"

namespace {

// The exception list by line number, and the lock that belongs to it: every request
// reads the list, side by side; only a reload writes it.
std::map<int32_t, CURIEXCEPTION> URIExceptionList;
std::shared_mutex URIExceptionLock;

constexpr size_t kLineBuffer = 8192;
constexpr size_t kMinimumLineLength = 6;  // line feed included

// fgets on a file read in text mode: a CR LF reads as LF. At most capacity - 1
// characters; false at the end of the file.
bool ReadTextLine(FILE* file, char* line, size_t capacity) {
  size_t length = 0;
  int c = 0;
  while (length + 1 < capacity && (c = std::getc(file)) != EOF) {
    if (c == '\r') {
      int next = std::getc(file);
      if (next == '\n') {
        c = '\n';
      } else if (next != EOF) {
        std::ungetc(next, file);
      }
    }
    line[length++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  line[length] = '\0';
  return length > 0;
}

}  // namespace

int ReLoadURIs(int clear) {
  std::unique_lock lock(URIExceptionLock, std::defer_lock);
  GuardedByCrashReport(
      [&] {
        if (DebugOn()) DebugMsg("ReLoadURIs: enter");
        lock.lock();
        if (clear == 1) URIExceptionList.clear();
        const std::string path = CurrentSettings()->URIexceptionFilename;
        FILE* file = FopenRegularNoFollow(path.c_str(), "r");
        if (file == nullptr) {
          if (DebugOn()) DebugMsg("ReLoadURIs: no URIexceptions found");
          lock.unlock();
          if (DebugOn()) DebugMsg("ReLoadURIs: leave");
          return;
        }
        std::unique_ptr<FILE, int (*)(FILE*)> closer(file, &std::fclose);
        char line[kLineBuffer];
        int32_t lineNumber = 0;
        while (ReadTextLine(file, line, sizeof line)) {
          lineNumber++;
          size_t length = std::strlen(line);
          // Only a line feed is cut off: the last line without one, and the pieces of
          // an overlong line, keep their last character, counted as if it were there.
          const bool lineEnd = length > 0 && line[length - 1] == '\n';
          if (length + (lineEnd ? 0 : 1) < kMinimumLineLength) continue;
          if (lineEnd) line[length - 1] = '\0';
          URIExceptionList[lineNumber] = CURIEXCEPTION{lineNumber, line};
          if (DebugOn()) DebugMsg("ReLoadURIs: URIexception: %s", line);
        }
        if (DebugOn()) {
          DebugMsg("ReLoadURIs: %d URIexceptions loaded, %d found in file %s",
                   static_cast<int>(URIExceptionList.size()), lineNumber, path.c_str());
        }
        closer.reset();
        lock.unlock();
        if (DebugOn()) DebugMsg("ReLoadURIs: leave");
      },
      "ReLoadURIs: error exception in ReLoadURIs",
      [&] {
        if (lock.owns_lock()) lock.unlock();
      });
  return 1;
}

void ClearURIExceptions() {
  std::lock_guard lock(URIExceptionLock);
  URIExceptionList.clear();
}

int URIExceptionCount() {
  std::shared_lock lock(URIExceptionLock);
  return static_cast<int>(URIExceptionList.size());
}

bool WalkURIExceptions(const std::function<bool(const CURIEXCEPTION&)>& visit) {
  std::shared_lock lock(URIExceptionLock);
  for (const auto& [line, entry] : URIExceptionList) {
    if (visit(entry)) return true;
  }
  return false;
}
