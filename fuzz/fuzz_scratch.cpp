/*
 * Gives the process one temporary folder and writes whole files. The first ScratchFolder call
 * creates the folder, and a static object's destructor deletes it at normal exit, so an abort
 * leaves it behind. Failing to create the folder or to write a file aborts.
 */
#include "fuzz/fuzz_scratch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/unique_fd.h"

namespace {

std::string MakeFolder() {
  struct stat shm {};
  const std::filesystem::path parent = stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode)
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
  std::string pattern = (parent / "torvane-fuzz-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) {
    std::perror("fuzz: mkdtemp");
    std::abort();
  }
  return std::string(name.data()) + "/";
}

struct Folder {
  std::string path = MakeFolder();
  ~Folder() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

const std::string& ScratchFolder() {
  static const Folder folder;
  return folder.path;
}

std::string ScratchFile(const std::string& name) { return ScratchFolder() + name; }

void ReplaceFile(const std::string& path, const void* bytes, size_t size) {
  platform::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const char* next = static_cast<const char*>(bytes);
  while (fd.valid() && size > 0) {
    // write may take fewer bytes than asked; size counts what remains, so nonzero after the loop
    // means failure.
    const ssize_t written = write(fd.get(), next, size);
    if (written <= 0) break;
    next += written;
    size -= static_cast<size_t>(written);
  }
  if (!fd.valid() || size > 0) {
    std::perror(("fuzz: writing " + path).c_str());
    std::abort();
  }
}
