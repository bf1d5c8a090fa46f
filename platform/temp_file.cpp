/*
 * Creates a uniquely named empty file, closes it and returns its path, leaving the file on disk.
 */
#include "platform/temp_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/last_error.h"

std::string MakeTempFile(const std::string& folder, const std::string& prefix) {
  std::string pattern = folder + prefix + "XXXXXX.tmp";
  std::vector<char> name(pattern.begin(), pattern.end());
  // mkstemps writes the chosen name over the X's, so it needs a writable, terminated copy.
  name.push_back('\0');
  // mkstemps creates the file with mode 0600.
  int fd = mkstemps(name.data(), 4);
  if (fd < 0) {
    SetLastErrorFromErrno();
    return {};
  }
  close(fd);
  return std::string(name.data());
}
