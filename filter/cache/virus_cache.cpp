#include "filter/cache/virus_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string_view>
#include <vector>

#include "filter/core/debug_msg.h"
#include "filter/core/decode_url.h"
#include "filter/core/filter_counters.h"
#include "filter/core/server_access.h"
#include "filter/core/settings.h"
#include "platform/open_nofollow.h"
#include "platform/unique_fd.h"
#include "platform/whole_file.h"

std::map<std::string, std::unique_ptr<CURICacheEntry>> MyVirusCache;
std::mutex VirusCacheLock;

namespace {

// Whether MyVirusCache differs from what the cache file was last given (or loaded
// from); guarded by VirusCacheLock.
bool bCacheChanged = false;

constexpr int kCacheFileVersion = 1;
// A key as long as the longest URL the request stage reads: every URL it can cache
// survives a restart.
constexpr size_t kMaxKeyLength = kLongestServerVariable - 1;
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

  // A decimal number that fits the type.
  template <class Integer>
  bool Number(Integer* number) {
    std::string word;
    if (!Word(&word)) return false;
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(word.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < std::numeric_limits<Integer>::min() ||
        value > std::numeric_limits<Integer>::max()) {
      return Fail();
    }
    *number = static_cast<Integer>(value);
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

// One record as a save writes it: a copy taken under the lock, written without it.
struct SavedRecord {
  std::string szKey;
  std::string szVirusName;
  int32_t iRequested = 0;
  int64_t lLastRequested = 0;
};

// The file is read back as words separated by white space: a key or virus name that
// is empty or holds white space would shift every later record out of place, and so
// would one with a NUL, which the save writes as the text before it.
bool StorableWord(const std::string& word) {
  if (word.empty()) return false;
  for (char c : word) {
    if (c == '\0' || std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The log lines show times as unsigned numbers.
unsigned long AsUnsignedLong(int64_t value) { return static_cast<unsigned long>(value); }

// The records to save, in key order, leaving out (and logging) those the format cannot
// hold; false when the cache is empty, or unchanged and onlyChanged is set. Only the
// copy is made under the lock, which also marks the cache as saved.
bool SnapshotForSave(const char* caller, bool onlyChanged, std::vector<SavedRecord>* records) {
  std::vector<std::string> unstorable;
  {
    std::lock_guard lock(VirusCacheLock);
    if (MyVirusCache.empty() || (onlyChanged && !bCacheChanged)) return false;
    bCacheChanged = false;
    records->reserve(MyVirusCache.size());
    for (const auto& [key, entry] : MyVirusCache) {
      if (StorableWord(key) && StorableWord(entry->szVirusName)) {
        records->push_back({key, entry->szVirusName, entry->iRequested, entry->lLastRequested});
      } else {
        unstorable.push_back(key);
      }
    }
  }
  if (DebugOn()) {
    for (const std::string& key : unstorable) {
      DebugMsg("%s: not saved (empty or white space in key or virus name): %s", caller,
               key.c_str());
    }
  }
  return true;
}

// The folder of a file's path and the file's name in it ("." for a bare name).
struct PathParts {
  std::string folder;  // with its trailing "/", or "."
  std::string name;
};
PathParts SplitPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// Makes a renamed file durable: the folder's entry is written out too.
void SyncFolderOf(const std::string& path) {
  platform::UniqueFd fd(open(SplitPath(path).folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) fsync(fd.get());
}

// Writes the records into a new file beside the old one and renames it over the old
// one, so that an interrupted save never leaves a short cache file. False when no new
// file could be written.
bool WriteCacheFile(const std::string& path, const std::vector<SavedRecord>& records,
                    const char* caller) {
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
  const bool debug = DebugOn();
  bool ok = std::fprintf(file, "%d\n%zu\n", kCacheFileVersion, records.size()) > 0;
  for (const SavedRecord& record : records) {
    ok = ok &&
         std::fprintf(file, "%s\n%s\n%d\n%lld\n", record.szKey.c_str(), record.szVirusName.c_str(),
                      record.iRequested, static_cast<long long>(record.lLastRequested)) > 0;
    if (debug) {
      DebugMsg("%s: Saved %s - %s - %d - %lu", caller, record.szKey.c_str(),
               record.szVirusName.c_str(), record.iRequested,
               AsUnsignedLong(record.lLastRequested));
    }
  }
  ok = std::fflush(file) == 0 && ok;
  ok = fsync(fileno(file)) == 0 && ok;
  ok = std::fclose(file) == 0 && ok;
  if (ok) ok = std::rename(name.data(), path.c_str()) == 0;
  if (!ok) {
    unlink(name.data());
    return false;
  }
  SyncFolderOf(path);
  return true;
}

// Whether name is what a save makes beside the file base: "<base>.XXXXXX", the six
// characters from mkostemp's letters and digits.
bool IsSaveLeftoverName(std::string_view name, std::string_view base) {
  constexpr size_t kSuffix = 6;
  if (name.size() != base.size() + 1 + kSuffix || !name.starts_with(base) ||
      name[base.size()] != '.') {
    return false;
  }
  return std::all_of(name.end() - kSuffix, name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Removes the new files of saves that were interrupted before their rename (a kill or
// a crash), which nothing else would ever remove: only regular files of this user,
// never what a link points at.
void RemoveSaveLeftovers(const std::string& path) {
  if (path.empty()) return;
  const auto [folder, base] = SplitPath(path);
  if (base.empty()) return;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, &closedir);
  while (const dirent* entry = readdir(dir)) {
    if (!IsSaveLeftoverName(entry->d_name, base)) continue;
    struct stat status {};
    if (fstatat(dirfd(dir), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
      continue;
    }
    if (unlinkat(dirfd(dir), entry->d_name, 0) == 0) {
      DebugMsg("GetFilterVersion: removed %s%s, left by an interrupted cache save",
               folder == "." ? "" : folder.c_str(), entry->d_name);
    }
  }
}

}  // namespace

void LoadVirusCacheFile() {
  const auto settings = CurrentSettings();
  const std::string& path = settings->VirusCacheFilename;
  RemoveSaveLeftovers(path);
  std::string content;
  // Only a regular file is read, never through a symbolic link and never waiting for a
  // FIFO's writer.
  const platform::UniqueFd file = OpenRegularNoFollow(path.c_str(), O_RDONLY, 0);
  if (!file.valid() || platform::ReadToEnd(file.get(), content) != 0) {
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
    int64_t lastRequested = 0;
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
    if (!StorableWord(key) || !StorableWord(virusName)) {
      if (DebugOn()) DebugMsg("GetFilterVersion: cache entry the format cannot hold, skipped");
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
    entry->szURL = DecodedURL(key);
    entry->szVirusName = virusName;
    entry->iRequested = requested;
    entry->lLastRequested = lastRequested;
    std::lock_guard lock(VirusCacheLock);
    MyVirusCache[key] = std::move(entry);
  }
  TrimVirusCache(settings->MaxCacheEntries, "GetFilterVersion");
}

int VirusCacheEntryCount() {
  std::lock_guard lock(VirusCacheLock);
  return static_cast<int>(MyVirusCache.size());
}

namespace {

bool SaveCacheFile(const char* caller, bool onlyChanged) {
  const std::string path = CurrentSettings()->VirusCacheFilename;
  // Lookups of the request threads wait only while the records are copied, not while
  // the file is written and synced.
  std::vector<SavedRecord> records;
  if (!SnapshotForSave(caller, onlyChanged, &records)) return false;
  if (WriteCacheFile(path, records, caller)) return true;
  if (DebugOn()) DebugMsg("%s: error saving cache to %s", caller, path.c_str());
  std::lock_guard lock(VirusCacheLock);
  bCacheChanged = true;  // tried again at the next save
  return false;
}

}  // namespace

void SaveVirusCacheFile(const char* caller) { SaveCacheFile(caller, false); }

bool SaveVirusCacheFileIfChanged(const char* caller) { return SaveCacheFile(caller, true); }

int TrimVirusCache(size_t maxEntries, const char* caller) {
  size_t excess = 0;
  {
    std::lock_guard lock(VirusCacheLock);
    if (MyVirusCache.size() <= maxEntries) return 0;
    excess = MyVirusCache.size() - maxEntries;
    using Entry = decltype(MyVirusCache)::iterator;
    std::vector<Entry> entries;
    entries.reserve(MyVirusCache.size());
    for (auto it = MyVirusCache.begin(); it != MyVirusCache.end(); ++it) entries.push_back(it);
    // The least recently requested go first; among equals, the lower keys.
    std::nth_element(entries.begin(), entries.begin() + static_cast<ptrdiff_t>(excess - 1),
                     entries.end(), [](const Entry& a, const Entry& b) {
                       const int64_t x = a->second->lLastRequested;
                       const int64_t y = b->second->lLastRequested;
                       return x != y ? x < y : a->first < b->first;
                     });
    for (size_t i = 0; i < excess; i++) MyVirusCache.erase(entries[i]);
    bCacheChanged = true;
  }
  DebugMsg(
      "%s: the virus cache holds its bound of %zu entries, the %zu least recently requested "
      "were dropped",
      caller, maxEntries, excess);
  return static_cast<int>(excess);
}

int ExpireVirusCache(int64_t now) {
  const int64_t cutOff = now - CurrentSettings()->MaxCacheAge;
  const bool debug = DebugOn();
  int expired = 0;
  std::lock_guard lock(VirusCacheLock);
  for (auto it = MyVirusCache.begin(); it != MyVirusCache.end();) {
    if (it->second->lLastRequested >= cutOff) {
      ++it;
      continue;
    }
    if (debug) {
      DebugMsg("WorkingThread: cache entry expired: %s - %s Last accessed: %s", it->first.c_str(),
               it->second->szVirusName.c_str(), TimeText(it->second->lLastRequested).c_str());
    }
    it = MyVirusCache.erase(it);
    expired++;
  }
  if (expired > 0) bCacheChanged = true;
  return expired;
}

void ClearVirusCache() {
  std::lock_guard lock(VirusCacheLock);
  MyVirusCache.clear();
  bCacheChanged = false;
}

bool LookupVirusCache(const std::string& key, CachedVirus* found) {
  std::lock_guard lock(VirusCacheLock);
  auto it = MyVirusCache.find(key);
  CountCacheLookup(it != MyVirusCache.end());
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
  bCacheChanged = true;
  auto it = MyVirusCache.find(record.szURI);
  if (it != MyVirusCache.end()) {
    if (debug) DebugMsg("WorkingThread: URL was known.");
    it->second->iRequested++;
    it->second->lLastRequested = record.lTime;
  } else {
    if (debug) DebugMsg("WorkingThread: Did not found the URL, we create an new entry.");
    auto entry = std::make_unique<CURICacheEntry>();
    entry->szURI = record.szURI;
    entry->szURL = DecodedURL(record.szURI);
    entry->szVirusName = record.szVirusName;
    entry->iRequested = 1;
    entry->lLastRequested = record.lTime;
    MyVirusCache.emplace(record.szURI, std::move(entry));
    if (debug) DebugMsg("WorkingThread: new entry is created");
  }
}

void ListVirusCache() {
  if (!DebugOn()) return;
  std::lock_guard lock(VirusCacheLock);
  DebugMsg("WorkingThread: Entries in MyViruscache %d", static_cast<int>(MyVirusCache.size()));
  int number = 0;
  for (const auto& [key, entry] : MyVirusCache) {
    number++;
    DebugMsg("WorkingThread: [%d] map key: %s", number, key.c_str());
    DebugMsg("WorkingThread: [%d] pRecord->szVirusName: %s", number, entry->szVirusName.c_str());
    DebugMsg("WorkingThread: [%d] pRecord->szURL: %s", number, entry->szURL.c_str());
    DebugMsg("WorkingThread: [%d] pRecord->szURI: %s", number, entry->szURI.c_str());
    DebugMsg("WorkingThread: [%d] pRecord->lLastRequested: %lu", number,
             AsUnsignedLong(entry->lLastRequested));
    DebugMsg("WorkingThread: [%d] pRecord->iRequested: %d", number, entry->iRequested);
  }
}
