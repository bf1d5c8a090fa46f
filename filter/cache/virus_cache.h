// MyVirusCache: infected URLs, kept across restarts in the cache file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "filter/core/detection_record.h"

// One cached URL.
struct CURICacheEntry {
  std::string szURL;  // the percent-decoded URL (access-denied page, statistics)
  std::string szURI;  // the lower-cased request URL: equal to the map key
  std::string szVirusName;
  int32_t iRequested = 0;      // detections and refused requests counted
  int64_t lLastRequested = 0;  // seconds since 1970 of the newest of them
};

// Keys in byte order; every access holds VirusCacheLock.
extern std::map<std::string, std::unique_ptr<CURICacheEntry>> MyVirusCache;
extern std::mutex VirusCacheLock;

// Reads the cache file into MyVirusCache at start-up, dropping expired records, after
// removing what interrupted saves left beside it; log lines begin "GetFilterVersion: ".
void LoadVirusCacheFile();
// Number of records in MyVirusCache.
int VirusCacheEntryCount();
// Writes the whole cache to VirusCacheFilename (nothing when empty): a copy of the
// records is taken under VirusCacheLock and written without it, into a new file that
// replaces the old one whole. caller is the log prefix of the per-record lines
// ("WorkingThread", "TerminateFilter").
void SaveVirusCacheFile(const char* caller);
// The same, only when the cache changed since it was last saved or loaded (a save that
// failed counts as none). True when a file was written.
bool SaveVirusCacheFileIfChanged(const char* caller);
// Keeps at most maxEntries records: the least recently requested beyond them are
// dropped and their number logged (always, beginning with caller). Returns how many.
int TrimVirusCache(size_t maxEntries, const char* caller);
// Drops the records not requested for longer than MaxCacheAge before now (the rule of
// the load: a record exactly MaxCacheAge old stays); returns how many went. Log lines
// begin "WorkingThread: ".
int ExpireVirusCache(int64_t now);
// Empties MyVirusCache.
void ClearVirusCache();

// What a request refused from the cache needs of its record.
struct CachedVirus {
  std::string szURL;
  std::string szURI;
  std::string szVirusName;
};
// Exact lookup of key; on a hit copies the record's fields into *found.
bool LookupVirusCache(const std::string& key, CachedVirus* found);
// Adds the record's URL to the cache, or counts one more request of a cached one;
// logs the working thread's lines.
void MergeIntoVirusCache(const DetectionRecord& record);
// While Debug is on: logs every record of the cache in key order, six lines each.
void ListVirusCache();
