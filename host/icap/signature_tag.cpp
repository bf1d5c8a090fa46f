/*
 * Builds a tag from the version numbers in two database headers. Current calls ReadDatabaseVersion
 * for each part and joins the results with IsTagFor, keeping the tag for a second under a mutex
 * shared by its callers. A part that cannot be read counts as version 0, so a tag always results.
 */
#include "host/icap/signature_tag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

namespace {

// A database file's header occupies its first 512 bytes (an .info file holds it
// as its first line).
constexpr size_t kHeaderSize = 512;

bool IsFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int VersionFromHeader(std::string_view header) {
  // The explicit length 2 makes the NUL a delimiter too; a plain literal would end before it.
  header = header.substr(0, header.find_first_of(std::string_view("\n\0", 2)));
  constexpr std::string_view kMagic = "ClamAV-VDB:";
  if (header.substr(0, kMagic.size()) != kMagic) return 0;
  header.remove_prefix(kMagic.size());
  size_t colon = header.find(':');  // after the build time
  if (colon == std::string_view::npos) return 0;
  std::string_view version = header.substr(colon + 1);
  version = version.substr(0, version.find(':'));
  int value = 0;
  auto [end, ec] = std::from_chars(version.data(), version.data() + version.size(), value);
  // The whole field must be a number: "ClamAV-VDB:t:62:x" gives 62, but "62a" in that place gives
  // 0.
  if (ec != std::errc() || end != version.data() + version.size() || value < 0) return 0;
  return value;
}

}  // namespace

int ReadDatabaseVersion(const std::string& szFolder, const char* szName) {
  std::string base = szFolder + "/" + szName;
  std::string path = base + ".cld";
  if (!IsFile(path)) {
    path = base + ".cvd";
    if (!IsFile(path)) path = base + ".inc/" + szName + ".info";
  }
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char header[kHeaderSize];
  ssize_t cb = read(fd, header, sizeof header);
  close(fd);
  if (cb <= 0) return 0;
  return VersionFromHeader(std::string_view(header, static_cast<size_t>(cb)));
}

std::string IsTagFor(int iMain, int iDaily) {
  return "TV-" + std::to_string(iMain) + "-" + std::to_string(iDaily);
}

std::string SignatureTag::Current() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto now = std::chrono::steady_clock::now();
  // An empty tag forces the first read. The lock is held while reading, so concurrent callers wait
  // and then share the new tag.
  if (szTag_.empty() || now - read_ >= std::chrono::seconds(1)) {
    szTag_ =
        IsTagFor(ReadDatabaseVersion(szFolder_, "main"), ReadDatabaseVersion(szFolder_, "daily"));
    read_ = now;
  }
  return szTag_;
}
