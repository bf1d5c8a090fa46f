// Files for tests: a private temporary folder, and whole files read and written.
#pragma once

#include <functional>
#include <string>

// A fresh folder below the system's temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // The folder's path with a trailing "/".
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + name; }

 private:
  std::string path_;
};

// A tmpfs of size (mount's "size=" text, e.g. "1m") mounted on folder, made here, and
// unmounted at the end. Where mounting is not allowed, Mounted() is false and Error()
// says why.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& folder, const std::string& size);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool Mounted() const { return mounted_; }
  const std::string& Error() const { return error_; }

 private:
  std::string folder_;
  std::string error_;
  bool mounted_ = false;
};

std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& content);
bool FileExists(const std::string& path);
// One figure of this process's /proc/self/status in MB, given in kB there ("VmRSS:",
// "VmHWM:"); 0 when it is missing.
double ProcessStatusMegabytes(const char* field);

// A FIFO made at path (removed again at the end), with its other end held open here as
// asked: by a reader, or by a writer that has written bytes (a FIFO open for reading and
// writing, so that it never blocks). Made() says whether mkfifo succeeded.
class FifoAtPath {
 public:
  enum class OtherEnd { kNone, kReader, kWriter };
  FifoAtPath(const std::string& path, OtherEnd end, const std::string& written = "");
  ~FifoAtPath();
  FifoAtPath(const FifoAtPath&) = delete;
  FifoAtPath& operator=(const FifoAtPath&) = delete;
  bool Made() const { return made_; }
  // What reached the reader end so far (without waiting); empty without a reader.
  std::string Received() const;
  // Whether the path is still a FIFO (not replaced by a file).
  bool StillAFifo() const;

 private:
  std::string path_;
  bool made_ = false;
  int end_ = -1;
  OtherEnd kind_;
};

// Runs step on a thread of its own and waits for it: a step still blocked after a minute
// cannot be recovered in this process, which then ends with a failure instead of
// hanging ("what" names the step).
void ExpectFinishes(const char* what, const std::function<void()>& step);
