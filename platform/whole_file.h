// Reading a whole file into memory.
#pragma once

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "platform/unique_fd.h"

namespace platform {

// Reads every byte from fd, up to its end, into bytes (emptied first). 0, or the errno
// that stopped it.
inline int ReadToEnd(int fd, std::string& bytes) {
  bytes.clear();
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;
    bytes.append(buffer, static_cast<size_t>(got));
  }
}

// Reads every byte of the file at path into bytes (emptied first). openFlags are added
// to O_RDONLY | O_CLOEXEC, for example O_NOFOLLOW. 0, or the errno that stopped it.
inline int ReadWholeFile(const std::string& path, std::string& bytes, int openFlags = 0) {
  bytes.clear();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | openFlags));
  if (!fd.valid()) return errno;
  return ReadToEnd(fd.get(), bytes);
}

}  // namespace platform
