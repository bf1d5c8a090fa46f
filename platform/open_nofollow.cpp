#include "platform/open_nofollow.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "platform/last_error.h"

FILE* FopenNoFollow(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  bool plus = std::strchr(mode, '+') != nullptr;
  int flags = O_NOFOLLOW | O_CLOEXEC;
  char stdioMode[4] = {0};
  switch (mode[0]) {
    case 'r':
      flags |= plus ? O_RDWR : O_RDONLY;
      std::strcpy(stdioMode, plus ? "r+" : "r");
      break;
    case 'w':
      flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
      std::strcpy(stdioMode, plus ? "w+" : "w");
      break;
    case 'a':
      flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
      std::strcpy(stdioMode, plus ? "a+" : "a");
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
  }
  int fd = open(path, flags, 0644);
  if (fd < 0) {
    SetLastErrorFromErrno();
    return nullptr;
  }
  FILE* file = fdopen(fd, stdioMode);
  if (file == nullptr) {
    SetLastErrorFromErrno();
    close(fd);
  }
  return file;
}
