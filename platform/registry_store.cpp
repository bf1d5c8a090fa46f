// The registry file: readers parse it without a lock; writers lock "<file>.lock",
// read, change, and replace the file through a temporary file and rename.
#include "platform/registry_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/last_error.h"
#include "platform/registry_hive.h"

namespace platform::registry {

namespace {

constexpr const char* kDefaultPath = "/var/lib/torvane/registry.reg";
// Used for the lock file, where the umask narrows it, and for a new registry file, where fchmod
// sets it exactly.
constexpr mode_t kFileMode = 0644;

// Owns one descriptor and closes it on destruction; -1 means none. It cannot be copied, so no
// descriptor is closed twice.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The whole file, or the errno that stopped reading it.
int ReadWholeFile(const std::string& path, std::string& bytes) {
  // Cleared first, so the caller sees empty text when the file is missing.
  bytes.clear();
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  char buffer[65536];
  for (;;) {
    ssize_t got = read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // The return value is taken before fd's destructor calls close, which could change errno.
    if (got < 0) return errno;
    if (got == 0) return 0;
    bytes.append(buffer, static_cast<size_t>(got));
  }
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    // Zero counts as failure too, or the loop could run forever without progress.
    if (written <= 0) return false;
    // write may take only part of the bytes; the rest goes in the next round.
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// "/a/b" gives "/a", "/b" gives "/", and a bare file name gives ".".
std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// mkdir -p; true when the folder exists afterwards.
bool MakeFolders(const std::string& folder) {
  struct stat info;
  if (stat(folder.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
  std::string parent = FolderOf(folder);
  // FolderOf returns "/" and "." unchanged, which ends the recursion.
  if (parent != folder && !MakeFolders(parent)) return false;
  // EEXIST covers another process making the folder between stat and mkdir.
  return mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST;
}

// Holds the exclusive writer's lock for its lifetime.
class WriterLock {
 public:
  // The lock sits on a separate file because ReplaceFile renames a new file over the registry, and
  // a lock on the old one would not stop writers opening the new one. The call waits until the
  // lock is free; closing fd_ releases it.
  explicit WriterLock(const std::string& path) : fd_(OpenLockFile(path + ".lock")) {
    if (fd_.get() < 0) return;
    int result;
    do {
      result = flock(fd_.get(), LOCK_EX);
    } while (result < 0 && errno == EINTR);
    bLocked_ = result == 0;
  }
  bool locked() const { return bLocked_; }

 private:
  static int OpenLockFile(const std::string& lockPath) {
    int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFileMode);
    // flock needs no write access, so a lock file this user may only read still serves.
    return fd >= 0 ? fd : open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }

  UniqueFd fd_;
  bool bLocked_ = false;
};

// Replaces the file at path by bytes: temporary file in the same folder, fsync,
// rename, fsync of the folder. The mode of the file it replaces is kept.
bool ReplaceFile(const std::string& path, std::string_view bytes) {
  const std::string folder = FolderOf(path);
  // Staying in the same folder keeps rename within one file system, which it needs to replace the
  // file in one step.
  std::string temp = path + ".XXXXXX";
  UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat info;
  // mkostemp creates the file readable by its owner only, so the mode has to be set before the
  // rename.
  mode_t mode = stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : kFileMode;
  // The data is synced before the rename, so that after a crash the name does not lead to a file
  // whose contents never reached the disk.
  bool ok = fchmod(fd.get(), mode) == 0 && WriteAll(fd.get(), bytes) && fsync(fd.get()) == 0;
  // close stands first so that it runs even after a failure, and its own error counts. release
  // keeps the destructor from closing again.
  ok = close(fd.release()) == 0 && ok;
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The new file is already in place, so a failed folder sync does not change the result.
  if (dir.get() >= 0) fsync(dir.get());
  return true;
}

}  // namespace

std::string StorePath() {
  // Read anew on each call; an empty variable counts as unset.
  const char* path = std::getenv("TORVANE_REGISTRY");
  return (path != nullptr && path[0] != '\0') ? path : kDefaultPath;
}

StoreRead ReadStore() {
  StoreRead read;
  read.path = StorePath();
  std::string bytes;
  read.readError = ReadWholeFile(read.path, bytes);
  if (read.readError == 0) read.parsed = ParseRegFile(bytes);
  return read;
}

Hive LoadHive() { return std::move(ReadStore().parsed.hive); }

bool KeyExists(std::string_view key) {
  const std::string path = NormalizeKeyPath(key);
  // The root exists even when there is no file.
  return path.empty() || FindKey(LoadHive(), path) != nullptr;
}

std::optional<Value> QueryValue(std::string_view key, std::string_view name) {
  // The hive needs a name here: found and value point into it until the result is copied.
  const Hive hive = LoadHive();
  const Key* found = FindKey(hive, key);
  const Value* value = found ? FindValue(*found, name) : nullptr;
  return value ? std::optional<Value>(*value) : std::nullopt;
}

std::vector<Value> ListValues(std::string_view key) {
  const Hive hive = LoadHive();
  const Key* found = FindKey(hive, key);
  return found ? found->values : std::vector<Value>();
}

std::vector<std::string> ListSubKeys(std::string_view key) { return SubKeyNames(LoadHive(), key); }

long UpdateHive(const std::function<long(HiveEditor& hive)>& change) {
  const std::string path = StorePath();
  // The folder comes first because the lock file lies in it.
  if (!MakeFolders(FolderOf(path))) return ERROR_ACCESS_DENIED;
  WriterLock lock(path);
  if (!lock.locked()) return ERROR_ACCESS_DENIED;
  // Reading happens under the lock, so no other writer's change can slip in between and be lost.
  std::string before;
  int err = ReadWholeFile(path, before);
  // A file that is there but cannot be read is never overwritten.
  if (err != 0 && err != ENOENT) return ERROR_ACCESS_DENIED;
  HiveEditor hive(std::move(ParseRegFile(before).hive));
  if (long result = change(hive); result != 0) return result;
  // The text is rebuilt from keys and values alone, so comments in the old file are not carried
  // over.
  std::string after = FormatRegFile(hive.Take());
  // The err test makes sure that a missing file is written.
  if (err == 0 && after == before) return 0;
  return ReplaceFile(path, after) ? 0 : ERROR_ACCESS_DENIED;
}

long CreateKey(std::string_view key) {
  const std::string path = NormalizeKeyPath(key);
  // The root needs no creating, so this succeeds without touching the file.
  if (path.empty()) return 0;
  return UpdateHive([&](HiveEditor& hive) {
    hive.CreateKey(path);
    return 0L;
  });
}

long SetValue(std::string_view key, const Value& value) {
  const std::string path = NormalizeKeyPath(key);
  // The editor does not write out values of the root, so they are refused here.
  if (path.empty()) return ERROR_INVALID_PARAMETER;
  return UpdateHive([&](HiveEditor& hive) {
    hive.SetValue(path, value);
    return 0L;
  });
}

long AddValue(std::string_view key, const Value& value) {
  const std::string path = NormalizeKeyPath(key);
  if (path.empty()) return ERROR_INVALID_PARAMETER;
  return UpdateHive([&](HiveEditor& hive) -> long {
    // A nonzero result makes UpdateHive return before it writes.
    return hive.AddValue(path, value) ? 0 : ERROR_ALREADY_EXISTS;
  });
}

long DeleteValue(std::string_view key, std::string_view name) {
  const std::string path = NormalizeKeyPath(key);
  return UpdateHive([&](HiveEditor& hive) -> long {
    // An empty path finds the root, which holds no values, and so ends in ERROR_FILE_NOT_FOUND as
    // well.
    return hive.DeleteValue(path, name) ? 0 : ERROR_FILE_NOT_FOUND;
  });
}

long DeleteKeyTree(std::string_view key) {
  const std::string path = NormalizeKeyPath(key);
  // DeleteTree refuses the root too, but that would be reported as a missing key.
  if (path.empty()) return ERROR_ACCESS_DENIED;
  return UpdateHive(
      [&](HiveEditor& hive) -> long { return hive.DeleteTree(path) ? 0 : ERROR_FILE_NOT_FOUND; });
}

long ImportHive(const ParseResult& parsed) {
  return UpdateHive([&](HiveEditor& hive) {
    // Uses the changes, not parsed.hive, which cannot express deletions. Apply ignores missing
    // targets, so an error here comes from the lock or the file.
    hive.Apply(parsed.changes);
    return 0L;
  });
}

}  // namespace platform::registry
