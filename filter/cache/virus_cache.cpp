#include "filter/cache/virus_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "filter/core/debug_msg.h"
#include "filter/core/decode_url.h"
#include "filter/core/settings.h"
#include "platform/unique_fd.h"
#include "platform/whole_file.h"

std::map<std::string, std::unique_ptr<CURICacheEntry>> MyVirusCache;
std::mutex VirusCacheLock;

namespace {

constexpr int kCacheFileVersion = 1;
constexpr size_t kMaxKeyLength = 8191;
constexpr size_t kMaxVirusNameLength = 1023;

// The cache file as a sequence of words separated by white space. Once a read has
// failed, every later read fails too.
class WordReader {
 public:
  explicit WordReader(std::string text) : text_(std::move(text)) {}

  bool Word(std::string* word) {
    if (failed_) return false;
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) pos_++;
    size_t start = pos_;
    while (pos_ < text_.size() && !std::isspace(static_cast<unsigned char>(text_[pos_]))) pos_++;
    if (pos_ == start) return Fail();
    *word = text_.substr(start, pos_ - start);
    return true;
  }

  bool Number(int32_t* number) {
    std::string word;
    if (!Word(&word)) return false;
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(word.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX) return Fail();
    *number = static_cast<int32_t>(value);
    return true;
  }

 private:
  bool Fail() {
    failed_ = true;
    return false;
  }
  std::string text_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// Local calendar text of a time in ctime's form, without the line feed.
std::string TimeText(int64_t seconds) {
  time_t value = static_cast<time_t>(seconds);
  char buffer[64] = {};
  if (ctime_r(&value, buffer) == nullptr) return "unknown";
  std::string text = buffer;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The file is read back as words separated by white space: a key or virus name that
// is empty or holds white space would shift every later record out of place.
bool StorableWord(const std::string& word) {
  if (word.empty()) return false;
  for (char c : word) {
    if (std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool StorableRecord(const std::string& key, const CURICacheEntry& entry) {
  return StorableWord(key) && StorableWord(entry.szVirusName);
}

unsigned long AsUnsignedLong(int32_t value) {
  return static_cast<unsigned long>(static_cast<uint32_t>(value));
}

// Writes the records into a new file beside the old one and renames it over the
// old one, so that an interrupted save never leaves a short cache file. False when
// no new file could be written.
bool WriteCacheFileLocked(const std::string& path, const char* caller) {
  std::string temporary = path + ".XXXXXX";
  std::vector<char> name(temporary.begin(), temporary.end());
  name.push_back('\0');
  platform::UniqueFd fd(mkostemp(name.data(), O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat old {};
  mode_t mode = 0644;
  if (lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) mode = old.st_mode & 07777;
  fchmod(fd.get(), mode);
  FILE* file = fdopen(fd.get(), "wb");
  if (file == nullptr) {
    fd.reset();
    unlink(name.data());
    return false;
  }
  fd.release();  // the stream owns it now
  int storable = 0;
  for (const auto& [key, entry] : MyVirusCache) storable += StorableRecord(key, *entry) ? 1 : 0;
  bool ok = std::fprintf(file, "%d\n%d\n", kCacheFileVersion, storable) > 0;
  for (const auto& [key, entry] : MyVirusCache) {
    if (!StorableRecord(key, *entry)) {
      if (DebugOn()) {
        DebugMsg("%s: not saved (empty or white space in key or virus name): %s", caller,
                 key.c_str());
      }
      continue;
    }
    ok = ok && std::fprintf(file, "%s\n%s\n%d\n%d\n", key.c_str(), entry->szVirusName.c_str(),
                            entry->iRequested, entry->lLastRequested) > 0;
    if (DebugOn()) {
      DebugMsg("%s: Saved %s - %s - %d - %lu", caller, key.c_str(), entry->szVirusName.c_str(),
               entry->iRequested, AsUnsignedLong(entry->lLastRequested));
    }
  }
  ok = std::fflush(file) == 0 && ok;
  ok = fsync(fileno(file)) == 0 && ok;
  ok = std::fclose(file) == 0 && ok;
  if (ok) ok = std::rename(name.data(), path.c_str()) == 0;
  if (!ok) unlink(name.data());
  return ok;
}

}  // namespace

void LoadVirusCacheFile() {
  const auto settings = CurrentSettings();
  const std::string& path = settings->VirusCacheFilename;
  std::string content;
  // The file is read as it is, never through a symbolic link.
  if (platform::ReadWholeFile(path, content, O_NOFOLLOW) != 0) {
    if (DebugOn()) DebugMsg("GetFilterVersion: error loading %s cache file", path.c_str());
    return;
  }
  const int64_t cutOff = static_cast<int64_t>(std::time(nullptr)) - settings->MaxCacheAge;
  WordReader reader(std::move(content));
  int32_t version = 0;
  int32_t count = 0;
  reader.Number(&version);
  reader.Number(&count);
  if (version != kCacheFileVersion) {
    if (DebugOn()) {
      DebugMsg("GetFilterVersion: error loading cache file Version %d differences from expected %d",
               version, kCacheFileVersion);
    }
    return;
  }
  if (DebugOn()) DebugMsg("GetFilterVersion: Loading %d entries from cache file", count);
  for (int32_t i = 0; i < count; i++) {
    std::string key;
    std::string virusName;
    int32_t requested = 0;
    int32_t lastRequested = 0;
    // A file shorter than its count ends the load: the missing records would all be
    // empty and are never wanted.
    if (!(reader.Word(&key) && reader.Word(&virusName) && reader.Number(&requested) &&
          reader.Number(&lastRequested))) {
      break;
    }
    if (DebugOn()) {
      DebugMsg("GetFilterVersion: Loaded %s - %s - %d - %lu Last accessed: %s", key.c_str(),
               virusName.c_str(), requested, AsUnsignedLong(lastRequested),
               TimeText(lastRequested).c_str());
    }
    if (key.size() > kMaxKeyLength || virusName.size() > kMaxVirusNameLength) {
      if (DebugOn()) DebugMsg("GetFilterVersion: cache entry too long, skipped");
      continue;
    }
    if (lastRequested < cutOff) {
      if (DebugOn()) {
        DebugMsg("GetFilterVersion: cache entry it too old");
        DebugMsg("GetFilterVersion: act Cache date: %s", TimeText(lastRequested).c_str());
        DebugMsg("GetFilterVersion: max Cache date: %s", TimeText(cutOff).c_str());
      }
      continue;
    }
    auto entry = std::make_unique<CURICacheEntry>();
    entry->szURI = key;
    std::memcpy(entry->szURL, key.data(), key.size());
    DecodeURL(entry->szURL);
    entry->szVirusName = virusName;
    entry->iRequested = requested;
    entry->lLastRequested = lastRequested;
    std::lock_guard lock(VirusCacheLock);
    MyVirusCache[key] = std::move(entry);
  }
}

int VirusCacheEntryCount() {
  std::lock_guard lock(VirusCacheLock);
  return static_cast<int>(MyVirusCache.size());
}

void SaveVirusCacheFile(const char* caller) {
  const std::string path = CurrentSettings()->VirusCacheFilename;
  std::lock_guard lock(VirusCacheLock);
  if (MyVirusCache.empty()) return;
  if (!WriteCacheFileLocked(path, caller) && DebugOn()) {
    DebugMsg("%s: error saving cache to %s", caller, path.c_str());
  }
}

void ClearVirusCache() {
  std::lock_guard lock(VirusCacheLock);
  MyVirusCache.clear();
}

bool LookupVirusCache(const std::string& key, CachedVirus* found) {
  std::lock_guard lock(VirusCacheLock);
  auto it = MyVirusCache.find(key);
  if (it == MyVirusCache.end()) return false;
  found->szURL = it->second->szURL;
  found->szURI = it->second->szURI;
  found->szVirusName = it->second->szVirusName;
  return true;
}

void MergeIntoVirusCache(const DetectionRecord& record) {
  const bool debug = DebugOn();
  if (debug) DebugMsg("WorkingThread: Search for URL %s", record.szURI.c_str());
  std::lock_guard lock(VirusCacheLock);
  auto it = MyVirusCache.find(record.szURI);
  if (it != MyVirusCache.end()) {
    if (debug) DebugMsg("WorkingThread: URL was known.");
    it->second->iRequested++;
    it->second->lLastRequested = record.lTime;
  } else {
    if (debug) DebugMsg("WorkingThread: Did not found the URL, we create an new entry.");
    auto entry = std::make_unique<CURICacheEntry>();
    entry->szURI = record.szURI;
    const size_t length = strnlen(record.szURL, sizeof entry->szURL - 1);
    std::memcpy(entry->szURL, record.szURL, length);
    entry->szVirusName = record.szVirusName;
    entry->iRequested = 1;
    entry->lLastRequested = record.lTime;
    MyVirusCache.emplace(record.szURI, std::move(entry));
    if (debug) DebugMsg("WorkingThread: new entry is created");
  }
  if (!debug) return;
  DebugMsg("WorkingThread: Entries in MyViruscache %d", static_cast<int>(MyVirusCache.size()));
  int number = 0;
  for (const auto& [key, entry] : MyVirusCache) {
    number++;
    DebugMsg("WorkingThread: [%d] map key: %s", number, key.c_str());
    DebugMsg("WorkingThread: [%d] pRecord->szVirusName: %s", number, entry->szVirusName.c_str());
    DebugMsg("WorkingThread: [%d] pRecord->szURL: %s", number, entry->szURL);
    DebugMsg("WorkingThread: [%d] pRecord->szURI: %s", number, entry->szURI.c_str());
    DebugMsg("WorkingThread: [%d] pRecord->lLastRequested: %lu", number,
             AsUnsignedLong(entry->lLastRequested));
    DebugMsg("WorkingThread: [%d] pRecord->iRequested: %d", number, entry->iRequested);
  }
}
