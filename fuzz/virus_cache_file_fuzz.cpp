// The virus-cache loader on any file: no fault, no leak; every record it keeps is one
// the format can hold and that is not too old, and what a save writes of them loads
// back to the same records.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>

#include "filter/cache/virus_cache.h"
#include "filter/core/server_access.h"
#include "filter/core/settings.h"
#include "fuzz/fuzz_scratch.h"
#include "fuzz/guard_report_watch.h"

namespace {

// About 68 years: records from before 1970 and from now on are both in reach.
constexpr uint32_t kMaxCacheAge = 1u << 31;

struct Record {
  std::string szURL;
  std::string szURI;
  std::string szVirusName;
  int32_t iRequested;
  int64_t lLastRequested;
  bool operator==(const Record&) const = default;
};

std::map<std::string, Record> Snapshot() {
  std::map<std::string, Record> records;
  std::lock_guard lock(VirusCacheLock);
  for (const auto& [key, entry] : MyVirusCache) {
    records[key] = {entry->szURL, entry->szURI, entry->szVirusName, entry->iRequested,
                    entry->lLastRequested};
  }
  return records;
}

// A word of the file: not empty, no white space.
bool IsWord(const std::string& text, size_t longest) {
  if (text.empty() || text.size() > longest) return false;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding as the access-denied page shows the URL.
std::string Decoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out.substr(0, out.find('\0'));
}

void Fail(const char* what, const std::string& key) {
  std::fprintf(stderr, "fuzz: %s: %s\n", what, key.c_str());
  std::abort();
}

void CheckLoaded(const std::map<std::string, Record>& records, int64_t oldestKept) {
  for (const auto& [key, record] : records) {
    if (!IsWord(key, kLongestServerVariable - 1)) Fail("a key the format cannot hold", key);
    if (!IsWord(record.szVirusName, 1023)) Fail("a virus name the format cannot hold", key);
    if (record.szURI != key) Fail("the record's URI is not its key", key);
    if (record.szURL != Decoded(key)) Fail("the record's URL is not its key decoded", key);
    if (record.lLastRequested < oldestKept) Fail("a record older than MaxCacheAge was kept", key);
    CachedVirus found;
    if (!LookupVirusCache(key, &found) || found.szVirusName != record.szVirusName) {
      Fail("a loaded record is not found", key);
    }
  }
}

GuardReportWatch* watch = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  watch = &CallFilterFunctions([](Settings& settings) {
    settings.VirusCacheFilename = ScratchFile("viruscache.txt");
    settings.MaxCacheAge = kMaxCacheAge;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = CurrentSettings()->VirusCacheFilename;
  ReplaceFile(path, data, size);
  ClearVirusCache();
  const int64_t before = std::time(nullptr);
  LoadVirusCacheFile();
  const std::map<std::string, Record> loaded = Snapshot();
  CheckLoaded(loaded, before - kMaxCacheAge);

  // Saved and loaded again: the same records, but for those that came of age meanwhile.
  SaveVirusCacheFile("Fuzz");
  ClearVirusCache();
  LoadVirusCacheFile();
  const int64_t after = std::time(nullptr);
  const std::map<std::string, Record> again = Snapshot();
  for (const auto& [key, record] : again) {
    auto it = loaded.find(key);
    if (it == loaded.end() || !(it->second == record)) Fail("the save changed a record", key);
  }
  for (const auto& [key, record] : loaded) {
    if (!again.contains(key) && record.lLastRequested > after - kMaxCacheAge) {
      Fail("the save lost a record", key);
    }
  }

  // Expiry while running drops exactly the records past their age.
  const int64_t now = std::time(nullptr);
  ExpireVirusCache(now);
  for (const auto& [key, record] : Snapshot()) {
    if (record.lLastRequested < now - kMaxCacheAge) Fail("an aged record stayed", key);
  }
  ClearVirusCache();
  EndInput(*watch);
  return 0;
}
