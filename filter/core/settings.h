// The filter's configuration: one immutable record, read from the registry by
// ReloadConfiguration and published atomically, so that a reader on any thread
// always sees one consistent set of values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/settings_table.h"

// The engine-library switch's value name.
inline constexpr const char* kEngineLibrarySwitch = SettingNamed("UseClamAVLibrary").szName;

// What happens to a response that was to be scanned and could not be (OnScanFailure).
enum class ScanFailureAction : uint8_t {
  Deliver,  // "deliver": it goes out unscanned, logged and counted in the statistics
  Refuse,   // "refuse": the access-denied page names what failed
};

// What happens to a client's request for part of a content (RangeRequests).
enum class RangeRequestMode : uint8_t {
  Whole,  // "whole": Range and If-Range are taken off, so that the whole content is scanned
  Pass,   // "pass": the request goes on as sent; a part that comes is judged on its own
};

struct Settings {
  bool Debug = true;  // on until the first read
  std::string DebugFilename = SettingNamed("DebugFilename").szDefault;
  bool ThreadDebug = false;
  std::string StatisticDirectory;
  std::string AccessForbiddenPageTemplateFilename;
  std::string ClamAVDBDirectory;
  std::string ClamAVDirectory;
  std::string ClamAVScanDirectory;
  std::string ClamAVTempDirectory;
  std::string URIexceptionFilename;
  std::string VirusCacheFilename;
  std::string SessionDebugForIP;
  std::string MaintenanceFromIP;  // part of the address of the clients allowed the
                                  // maintenance URLs; empty: every client
  uint32_t ReloadInterval = SettingNamed("ReloadInterval").dwDefault;
  uint32_t MaxSizeForScanning = SettingNamed("MaxSizeForScanning").dwDefault;
  uint32_t MaxCacheAge = SettingNamed("MaxCacheAge").dwDefault;
  // (min(MaxSizeForScanning, kBodyBytesInMemory) + 1048576) / PageSize
  uint32_t MaxPages = 80;
  // Seconds one in-process scan may take; 0: no limit.
  uint32_t MaxScanTime = SettingNamed("MaxScanTime").dwDefault;
  bool ConcurrentDatabaseReload = true;  // build a reloaded engine beside the one in use
  std::string MaxCacheAgeText = "4h";
  ScanFailureAction OnScanFailure = ScanFailureAction::Deliver;
  // Records MyVirusCache keeps; the least recently requested beyond them go.
  uint32_t MaxCacheEntries = SettingNamed("MaxCacheEntries").dwDefault;
  RangeRequestMode RangeRequests = RangeRequestMode::Whole;
  // Seconds a response is held before the host trickles its first bytes; 0: held whole.
  uint32_t TrickleAfter = SettingNamed("TrickleAfter").dwDefault;
  // The virus cache shared through Redis: "host:port" or a socket path; empty: none.
  std::string VirusCacheRedis;
  std::string VirusCacheRedisPrefix = SettingNamed("VirusCacheRedisPrefix").szDefault;
  // Milliseconds: connecting, a check and a write; and what one request waits at most.
  uint32_t VirusCacheRedisConnectTimeout = SettingNamed("VirusCacheRedisConnectTimeout").dwDefault;
  uint32_t VirusCacheRedisLookupTimeout = SettingNamed("VirusCacheRedisLookupTimeout").dwDefault;
  // clamd servers that scan in command-line mode, tried in order ("unix:/path" or
  // "host:port", comma-separated); empty: clamdscan runs for each scan.
  std::string ClamdAddress;
};

// The settings in force. Cheap enough for every use; hold the pointer for the
// length of one operation to see one consistent record.
std::shared_ptr<const Settings> CurrentSettings();
// Replaces the settings in force.
void PublishSettings(std::shared_ptr<const Settings> settings);
// The Debug switch of the settings in force (lock-free).
bool DebugOn();

// The text form of a MaxCacheAge value ("4h", "1 week", ..., "unknown").
const char* MaxCacheAgeText(uint32_t seconds);
