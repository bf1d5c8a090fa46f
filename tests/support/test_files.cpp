/*
 * File-system helpers whose objects tie a temporary folder, a mounted tmpfs or a named pipe to
 * their own lifetime, with small functions to read, write and probe files. Constructors of the
 * mount and the pipe record failure in members instead of throwing, while the temporary folder
 * throws. The rest guards against a step that hangs and reads memory figures of the current
 * process.
 */
#include "tests/support/test_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <vector>

#include "platform/whole_file.h"

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "torvane-test-XXXXXX").string();
  std::vector<char> name(pattern.begin(), pattern.end());
  // mkdtemp replaces the X characters in place and needs a terminated, writable buffer, hence the
  // vector.
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = std::string(name.data()) + "/";
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

SmallFileSystem::SmallFileSystem(const std::string& folder, const std::string& size)
    : folder_(folder) {
  // A folder that exists already is accepted and gets mounted over.
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    error_ = std::string("mkdir: ") + std::strerror(errno);
    return;
  }
  mounted_ = mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  if (!mounted_) error_ = std::string("mount: ") + std::strerror(errno);
}

SmallFileSystem::~SmallFileSystem() {
  // MNT_DETACH removes the mount from the tree at once, even while files in it are still open.
  if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
}

std::string ReadWholeFile(const std::string& path) {
  std::string bytes;
  platform::ReadWholeFile(path, bytes);
  return bytes;
}

void WriteWholeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool FileExists(const std::string& path) {
  // lstat doesn't follow links, so a symbolic link whose target is gone still counts as existing.
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

FifoAtPath::FifoAtPath(const std::string& path, OtherEnd end, const std::string& written)
    : path_(path), kind_(end) {
  made_ = mkfifo(path.c_str(), 0666) == 0;
  if (!made_) return;
  // Without O_NONBLOCK this open would wait until some process opened the pipe for writing.
  if (end == OtherEnd::kReader) end_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (end == OtherEnd::kWriter) {
    // Opened for both directions because on Linux a non-blocking open for writing alone fails
    // while there is no reader. The open end also keeps the written bytes in the pipe until
    // someone reads them.
    end_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (end_ >= 0 && !written.empty() &&
        write(end_, written.data(), written.size()) != static_cast<ssize_t>(written.size())) {
      made_ = false;
    }
  }
  if (end != OtherEnd::kNone && end_ < 0) made_ = false;
}

FifoAtPath::~FifoAtPath() {
  if (end_ >= 0) close(end_);
  unlink(path_.c_str());
}

std::string FifoAtPath::Received() const {
  std::string bytes;
  if (kind_ != OtherEnd::kReader) return bytes;
  char buffer[4096];
  // Ends at 0, when no writer has the pipe open, or at -1, when a writer does but nothing is
  // waiting.
  for (ssize_t got; (got = read(end_, buffer, sizeof buffer)) > 0;) {
    bytes.append(buffer, static_cast<size_t>(got));
  }
  return bytes;
}

bool FifoAtPath::StillAFifo() const {
  struct stat status {};
  return lstat(path_.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
}

void ExpectFinishes(const char* what, const std::function<void()>& step) {
  auto done = std::async(std::launch::async, step);
  if (done.wait_for(std::chrono::minutes(1)) == std::future_status::ready) return;
  ADD_FAILURE() << what << " is blocked";
  std::fprintf(stderr, "%s is blocked\n", what);
  // Leaves without running destructors: that of the future from std::async would wait for the
  // blocked step and hang the test run.
  std::_Exit(1);
}

double ProcessStatusMegabytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The field must begin the line; the kernel gives these sizes in kB, so 2048 kB returns 2.
    if (line.rfind(field, 0) == 0)
      return std::strtod(line.c_str() + std::strlen(field), nullptr) / 1024;
  }
  return 0;
}
