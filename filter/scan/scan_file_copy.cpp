// Copies of scan files that made the scanner fail, kept for later inspection while Debug
// is on, and only so many of them: every failing download would otherwise leave one.
#include "filter/scan/scan_file_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "filter/core/debug_msg.h"
#include "platform/unique_fd.h"

namespace {

// Copies are made one at a time, so that two at once cannot both find room.
std::mutex CopiesLock;

// Copies source to target, replacing target; neither may be a symbolic link, since
// the scan folder may be one that others can write to.
bool CopyNoFollow(const std::string& source, const std::string& target) {
  platform::UniqueFd in(open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return false;
  platform::UniqueFd out(
      open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  bool ok = out.valid();
  char block[65536];
  while (ok) {
    ssize_t got = read(in.get(), block, sizeof block);
    if (got == 0) break;
    ok = got > 0;
    for (ssize_t done = 0; ok && done < got;) {
      ssize_t put = write(out.get(), block + done, static_cast<size_t>(got - done));
      ok = put > 0;
      done += put;
    }
  }
  if (out.close() != 0) ok = false;
  return ok;
}

// A copy that a scan failure left: "vir..." + ".error" or ".corrupt".
bool IsCopyName(std::string_view name) {
  return name.starts_with("vir") && (name.ends_with(".error") || name.ends_with(".corrupt"));
}

struct KeptCopy {
  std::string name;
  timespec modified{};
  uint64_t bytes = 0;
};

// The copies in the folder that are regular files of this user (others are neither
// counted nor touched), oldest first.
std::vector<KeptCopy> KeptCopies(DIR* dir) {
  std::vector<KeptCopy> copies;
  while (const dirent* entry = readdir(dir)) {
    if (!IsCopyName(entry->d_name)) continue;
    struct stat status {};
    if (fstatat(dirfd(dir), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
      continue;
    }
    copies.push_back({entry->d_name, status.st_mtim, static_cast<uint64_t>(status.st_size)});
  }
  std::sort(copies.begin(), copies.end(), [](const KeptCopy& a, const KeptCopy& b) {
    if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec < b.modified.tv_sec;
    if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec < b.modified.tv_nsec;
    return a.name < b.name;
  });
  return copies;
}

// Removes the oldest copies in folder until one more of bytes fits the bounds (target,
// the name the new copy gets, counts as gone: it is replaced).
void MakeRoomForCopy(const std::string& folder, const std::string& target, uint64_t bytes) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, &closedir);
  std::vector<KeptCopy> copies = KeptCopies(dir);
  std::erase_if(copies, [&](const KeptCopy& copy) { return copy.name == target; });
  uint64_t total = bytes;
  for (const KeptCopy& copy : copies) total += copy.bytes;
  size_t count = copies.size() + 1;
  for (const KeptCopy& copy : copies) {
    if (count <= kMaxKeptScanFileCopies && total <= kMaxKeptScanFileCopyBytes) break;
    if (unlinkat(dirfd(dir), copy.name.c_str(), 0) != 0) continue;
    count--;
    total -= copy.bytes;
    DebugMsg(
        "DoVirusScan: removed the copy %s%s (%llu bytes), the copies may be %zu files of "
        "%llu bytes in all",
        folder.c_str(), copy.name.c_str(), static_cast<unsigned long long>(copy.bytes),
        kMaxKeptScanFileCopies, static_cast<unsigned long long>(kMaxKeptScanFileCopyBytes));
  }
}

}  // namespace

void KeepScanFileCopy(const RawData* pRawData, const char* suffix) {
  if (!DebugOn()) return;
  const std::string source = pRawData->szFilename;
  const std::string copy = source + suffix;
  const size_t slash = copy.rfind('/');
  const std::string folder = slash == std::string::npos ? "./" : copy.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? copy : copy.substr(slash + 1);
  struct stat status {};
  if (lstat(source.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    DebugMsg("DoVirusScan: error could not create a copy of the file.");
    return;
  }
  const auto bytes = static_cast<uint64_t>(status.st_size);
  if (bytes > kMaxKeptScanFileCopyBytes) {
    DebugMsg(
        "DoVirusScan: no copy of the file is kept, its %llu bytes are more than the copies "
        "may take (%llu)",
        static_cast<unsigned long long>(bytes),
        static_cast<unsigned long long>(kMaxKeptScanFileCopyBytes));
    return;
  }
  std::lock_guard lock(CopiesLock);
  if (IsCopyName(name)) MakeRoomForCopy(folder, name, bytes);
  if (CopyNoFollow(source, copy)) {
    DebugMsg("DoVirusScan: a copy of the file can be found at %s", copy.c_str());
  } else {
    DebugMsg("DoVirusScan: error could not create a copy of the file.");
  }
}
