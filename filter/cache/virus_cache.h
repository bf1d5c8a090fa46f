// MyVirusCache: infected URLs, kept across restarts in the cache file.
#pragma once

// Reads the cache file into MyVirusCache at start-up, dropping expired records;
// log lines begin "GetFilterVersion: ".
void LoadVirusCacheFile();
// Number of records in MyVirusCache.
int VirusCacheEntryCount();
// Writes the whole cache to VirusCacheFilename (nothing when empty); caller is the
// log prefix of the per-record lines ("WorkingThread", "TerminateFilter").
void SaveVirusCacheFile(const char* caller);
// Empties MyVirusCache.
void ClearVirusCache();
