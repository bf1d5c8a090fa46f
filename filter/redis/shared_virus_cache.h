// The virus cache shared through Redis (VirusCacheRedis): every detection the working
// thread merges into the local cache is written to Redis too, under the key prefix plus
// the local cache's key, as a hash of the virus name, a count and the time, expiring
// MaxCacheAge after its last write; a request whose URL the local cache does not know
// asks Redis, for at most VirusCacheRedisLookupTimeout. With the setting empty, or Redis
// unreachable or slow, everything goes on with the local cache alone.
#pragma once

#include <cstdint>
#include <string>

#include "filter/core/detection_record.h"

// Starts and stops the connections' thread (GetFilterVersion, TerminateFilter); it
// follows the setting, so a reload may share the cache or stop sharing it.
void StartSharedVirusCache();
void StopSharedVirusCache();

// The request-header stage, on a miss of the local cache: true with the virus name
// (escaped as a name from outside) when Redis knows key as infected.
bool LookupSharedVirusCache(const std::string& key, std::string* virusName);

// The working thread: the record (a detection or a refusal, merged into the local cache)
// waits to be written with the next flush.
void ShareDetection(const DetectionRecord& record);
// Writes what waits; while Redis cannot be reached the records wait (at most
// kMaxWaitingShares, the oldest dropped and counted).
inline constexpr size_t kMaxWaitingShares = 10000;
void FlushSharedDetections();

struct SharedCacheCounters {
  uint64_t qwLookups = 0;  // asked Redis
  uint64_t qwHits = 0;
  uint64_t qwErrors = 0;   // lookups and writes that failed or timed out
  uint64_t qwSkipped = 0;  // lookups not made: Redis not known to answer, or no free connection
  uint64_t qwOutages = 0;
  uint64_t qwWritten = 0;  // records written
  uint64_t qwDropped = 0;  // records that waited too long and were dropped
};
SharedCacheCounters ReadSharedCacheCounters();
// Whether Redis answers now (false without a setting).
bool SharedVirusCacheReachable();
