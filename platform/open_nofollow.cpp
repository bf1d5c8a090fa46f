#include "platform/open_nofollow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/last_error.h"

namespace {

// A C mode's open flags and the mode stdio is given for the descriptor; false for a
// mode that is none.
bool FlagsOfMode(const char* mode, int* flags, char (&stdioMode)[4]) {
  if (mode == nullptr) return false;
  const bool plus = std::strchr(mode, '+') != nullptr;
  switch (mode[0]) {
    case 'r':
      *flags = plus ? O_RDWR : O_RDONLY;
      std::strcpy(stdioMode, plus ? "r+" : "r");
      return true;
    case 'w':
      *flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
      std::strcpy(stdioMode, plus ? "w+" : "w");
      return true;
    case 'a':
      *flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
      std::strcpy(stdioMode, plus ? "a+" : "a");
      return true;
    default:
      return false;
  }
}

// A stream for a C mode on the descriptor openFile(flags) gives, which the stream then owns;
// null with the last error set when the mode is none or the file cannot be opened.
template <class Open>
FILE* StreamOpenedBy(const char* path, const char* mode, Open openFile) {
  int flags = 0;
  char stdioMode[4] = {0};
  if (path == nullptr || !FlagsOfMode(mode, &flags, stdioMode)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  platform::UniqueFd fd = openFile(flags);
  if (!fd.valid()) return nullptr;
  FILE* file = fdopen(fd.get(), stdioMode);
  if (file == nullptr) {
    SetLastErrorFromErrno();
    return nullptr;
  }
  fd.release();
  return file;
}

}  // namespace

FILE* FopenNoFollow(const char* path, const char* mode) {
  return StreamOpenedBy(path, mode, [path](int flags) {
    platform::UniqueFd fd(open(path, flags | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid()) SetLastErrorFromErrno();
    return fd;
  });
}

platform::UniqueFd OpenRegularNoFollow(const char* path, int flags, mode_t mode) {
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return platform::UniqueFd();
  }
  platform::UniqueFd fd(open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (!fd.valid()) {
    SetLastErrorFromErrno();
    return fd;
  }
  struct stat status {};
  if (fstat(fd.get(), &status) != 0) {
    SetLastErrorFromErrno();
    return platform::UniqueFd();
  }
  if (!S_ISREG(status.st_mode)) {
    errno = EINVAL;
    SetLastErrorFromErrno();
    return platform::UniqueFd();
  }
  const int statusFlags = fcntl(fd.get(), F_GETFL);
  if (statusFlags < 0 || fcntl(fd.get(), F_SETFL, statusFlags & ~O_NONBLOCK) != 0) {
    SetLastErrorFromErrno();
    return platform::UniqueFd();
  }
  return fd;
}

FILE* FopenRegularNoFollow(const char* path, const char* mode) {
  return StreamOpenedBy(path, mode,
                        [path](int flags) { return OpenRegularNoFollow(path, flags, 0644); });
}
