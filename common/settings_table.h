// Every setting of Torvane, one row each: the filter's configuration reader, the setup
// dialog (its fields and Save) and the manual page torvane(5) take the name, the type,
// the default, the range and the description from here. The rows stand in the order the
// dialog's Save writes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/setting_row.h"

// The configuration key under HKEY_LOCAL_MACHINE.
inline constexpr const char kConfigurationKey[] = "SOFTWARE\\Brindlecote\\Torvane\\";

// A field that a row leaves out takes its default from SettingRow, so a Number without dwMin and
// dwMax accepts every 32-bit value. The first of aWords is the default: ConcurrentDatabaseReload
// lists on first, so only the exact text off changes it. A number outside its range follows
// eOutOfRange: VirusCacheRedisLookupTimeout stored as 20000 becomes 10000, the nearest end, while
// MaxSaveQueueProcessing stored as 50 becomes its default 1000. Moving a row changes its
// SettingRef::Index, and the fields of a row must be given in the order SettingRow declares them.
inline constexpr SettingRow kSettings[] = {
    {.szName = "DebugFilename",
     .eKind = SettingKind::Text,
     .szDefault = "/tmp/Torvane.log",
     .szDescription = "the debug log; without it logging is off: only a regular file is opened "
                      "(never a symbolic link, a FIFO or a device), and created with mode 0640"},
    {.szName = "Debug",
     .eKind = SettingKind::Switch,
     .aWords = {"off", "on"},
     .szDescription = "`on` (exactly) logs every step; read only with a `DebugFilename`"},
    {.szName = "SessionDebugForIP",
     .eKind = SettingKind::Text,
     .szDescription = "logs every step of requests whose client address contains this text"},
    {.szName = "ThreadDebug",
     .eKind = SettingKind::Switch,
     .aWords = {"off", "on"},
     .szDescription = "`on` (exactly) is read with `Debug` and kept; nothing acts on it"},
    {.szName = "UseClamAVLibrary",
     .eKind = SettingKind::Switch,
     .aWords = {"off", "on"},
     .bInDialog = false,
     .szDescription = "`on` scans in-process with libclamav; otherwise `clamdscan` runs per scan, "
                      "or the filter asks the clamd servers of `ClamdAddress` (read at start "
                      "only)"},
    {.szName = "AccessForbiddenPageTemplateFilename",
     .eKind = SettingKind::Text,
     .bKeepsPrevious = true,
     .szDescription = "HTML template of the access-denied page (`$(Url)`, `$(InfectionName)`, "
                      "`$(HostName)`, `$(HostIp)`); only a regular file is read"},
    {.szName = "ClamAVDirectory",
     .eKind = SettingKind::Folder,
     .bKeepsPrevious = true,
     .szDescription = "folder of `clamdscan` (and of the engine library, searched after the "
                      "system's)"},
    {.szName = "ClamAVScanDirectory",
     .eKind = SettingKind::Folder,
     .szDefault = "/tmp/",
     .szDescription = "folder for the files that hold responses being scanned"},
    {.szName = "ClamAVTempDirectory",
     .eKind = SettingKind::Text,
     .bKeepsPrevious = true,
     .szDescription = "the engine's temporary folder (library mode)"},
    {.szName = "ClamAVDBDirectory",
     .eKind = SettingKind::DatabaseFolder,
     .bKeepsPrevious = true,
     .szDescription = "signature database folder (library mode)"},
    {.szName = "StatisticDirectory",
     .eKind = SettingKind::Folder,
     .bKeepsPrevious = true,
     .szDescription = "folder of the monthly statistics files `YYYYMM.log` (only a regular file "
                      "is appended to)"},
    {.szName = "VirusCacheFilename",
     .eKind = SettingKind::Text,
     .bKeepsPrevious = true,
     .szDescription = "file that keeps infected URLs across restarts: saved when it changed, at "
                      "most every 5 seconds, and at stop, through a new file `<name>.XXXXXX` "
                      "renamed over it; such files left by a killed save are removed at start; "
                      "only a regular file is read"},
    {.szName = "URIexceptionFilename",
     .eKind = SettingKind::Text,
     .bKeepsPrevious = true,
     .szDescription = "file of URL patterns that bypass the filter: one per line, in any letter "
                      "case, matched against the URL without query and fragment; lines under 5 "
                      "characters are skipped; only a regular file is read"},
    // A held body, with 1 MiB of room beyond it, counts in 32 bits.
    {.szName = "MaxSizeForScanning",
     .eKind = SettingKind::Number,
     .dwDefault = 2097152,
     .dwMin = 1,
     .dwMax = UINT32_MAX - 1048576u,
     .szDescription = "largest response body that is held and scanned: its first MiB is held "
                      "in memory, the rest in the scan folder; the engine scans files up to "
                      "this size whole (at least 10 MiB, at most 2 GiB; library mode)"},
    {.szName = "ReloadInterval",
     .eKind = SettingKind::Number,
     .dwDefault = 43200,
     .dwMin = 1,
     .szDescription = "seconds between checks of the signature versions (library mode); a change "
                      "of the database files is used within seconds besides"},
    {.szName = "MaxCacheAge",
     .eKind = SettingKind::Number,
     .dwDefault = 14400,
     .szDescription = "seconds an infected URL stays in the cache after its last request "
                      "(checked every second while the filter runs, and when the cache file is "
                      "loaded)"},
    {.szName = "MaxCacheEntries",
     .eKind = SettingKind::Number,
     .dwDefault = 100000,
     .dwMin = 1,
     .bInDialog = false,
     .szDescription = "infected URLs the cache keeps at most; beyond them the least recently "
                      "requested leave (logged), while the filter runs and when the cache file "
                      "is loaded"},
    {.szName = "MaxSaveQueueProcessing",
     .eKind = SettingKind::Number,
     .dwDefault = 1000,
     .dwMin = 100,
     .dwMax = 86400,
     .eOutOfRange = OutOfRange::Default,
     .szDescription = "written by the setup dialog, which shows a number outside the range as "
                      "the default; the filter does not read it"},
    {.szName = "OnScanFailure",
     .eKind = SettingKind::Choice,
     .aWords = {"deliver", "refuse"},
     .szDescription = "a response that was to be scanned and could not be: `deliver` sends it "
                      "unscanned, `refuse` sends the access-denied page naming the failure"},
    {.szName = "MaintenanceFromIP",
     .eKind = SettingKind::Text,
     .szDescription = "only clients whose address contains this text (in any letter case) may use "
                      "the maintenance URLs `Torvane.reload.config` and "
                      "`Torvane.create.new.logfile`; for others they are ordinary requests "
                      "(logged). Empty: every client may. It is a text match: `10.0.0.1` also "
                      "lets `10.0.0.12` in"},
    {.szName = "ConcurrentDatabaseReload",
     .eKind = SettingKind::Switch,
     .aWords = {"on", "off"},
     .szDescription = "a reloaded engine is built beside the one in use, which scans on meanwhile "
                      "and is swapped out when the new one is ready (twice the engine's memory "
                      "during a reload); `off` (exactly) releases the engine first and refuses "
                      "scans while the database loads (library mode)"},
    {.szName = "MaxScanTime",
     .eKind = SettingKind::Number,
     .dwDefault = 60,
     .szDescription = "seconds one in-process scan may take; a scan stopped at this limit is a "
                      "failed scan, not a clean one; 0 sets no limit; applies to each engine "
                      "built after it is read (library mode). With `ClamdAddress`, how long a "
                      "scan waits for clamd (0: 120 seconds)"},
    {.szName = "RangeRequests",
     .eKind = SettingKind::Choice,
     .aWords = {"whole", "pass"},
     .szDescription = "`whole` takes `Range` and `If-Range` off watched requests, so that a "
                      "download is scanned whole and not in parts; `pass` (in any letter case) "
                      "leaves them, and each part is judged on its own"},
    {.szName = "TrickleAfter",
     .eKind = SettingKind::Number,
     .dwDefault = 0,
     .dwMax = 86400,
     .szDescription = "seconds a response is held before the client starts to get its first "
                      "bytes while it is scanned: the head, then at most 1 % of the body and "
                      "64 KB before the verdict, a piece at least every 5 s; an infected "
                      "response is then cut short instead of replaced by the access-denied "
                      "page. 0 holds it whole; needs a host that can trickle (not yet "
                      "`webproxy` and `icapd`)"},
    {.szName = "VirusCacheRedis",
     .eKind = SettingKind::Text,
     .bInDialog = false,
     .szDescription = "the Redis server that shares the virus cache between instances: "
                      "`host:port`, `[IPv6 address]:port`, or a Unix socket path (`/path` or "
                      "`unix:/path`); empty: the local cache alone (see \"More than one "
                      "machine\")"},
    {.szName = "VirusCacheRedisPrefix",
     .eKind = SettingKind::Text,
     .szDefault = "torvane:virus:",
     .bInDialog = false,
     .szDescription = "what the Redis keys begin with, before the URL as the local cache keys it"},
    {.szName = "VirusCacheRedisConnectTimeout",
     .eKind = SettingKind::Number,
     .dwDefault = 200,
     .dwMin = 1,
     .dwMax = 60000,
     .bInDialog = false,
     .szDescription = "milliseconds a connection to Redis may take to be made, and a write of "
                      "the working thread to be answered"},
    {.szName = "VirusCacheRedisLookupTimeout",
     .eKind = SettingKind::Number,
     .dwDefault = 5,
     .dwMin = 1,
     .dwMax = 10000,
     .bInDialog = false,
     .szDescription = "milliseconds a request waits at most for Redis's answer; a Redis that "
                      "answers its checks slower is unreachable for the requests"},
    {.szName = "ClamdAddress",
     .eKind = SettingKind::Text,
     .bInDialog = false,
     .szDescription = "the clamd servers that scan in command-line mode, tried in order: "
                      "`unix:/path` (the scan file passed as a descriptor) or `host:port` (the "
                      "file streamed), separated by commas; empty: `clamdscan` runs for each "
                      "scan (see \"More than one machine\")"},
};

// Taken from the array itself, so it follows when a row is added or removed; the Index of a table
// row is always below it.
inline constexpr size_t kSettingCount = std::size(kSettings);

// The row of that name; a name that is no row does not compile.
consteval const SettingRow& SettingNamed(std::string_view name) {
  // A linear search costs nothing at run time, since a consteval function runs only in the
  // compiler. The first match wins, which is why NamesAreUnique has to hold.
  for (const SettingRow& row : kSettings) {
    // The comparison is of characters and in exact letter case, so "debug" does not find Debug.
    // The reference returned is to an element of kSettings, which lives as long as the program, so
    // its address may be kept.
    if (name == row.szName) return row;
  }
  // Nothing is thrown at run time. A constant evaluation that reaches a throw is not valid, so a
  // name that matches no row stops the compiler here, with this text usually shown in its message.
  throw "no setting of this name";
}

// A row named where the code is compiled: SettingRef("MaxCacheAge") is a row, and a
// misspelt name is a compile error rather than a setting never read.
class SettingRef {
 public:
  // Being consteval, this takes only a name the compiler knows, such as a literal; a name held in
  // a run-time variable does not compile. It is implicit so that a function with a SettingRef
  // parameter can be called with the bare name. The search is over before the program runs, and
  // only the address of the row is left.
  consteval SettingRef(const char* name) : row_(&SettingNamed(name)) {}  // NOLINT: implicit
  // For code that already has a row, such as a loop over kSettings. Only the address is kept, so
  // the row must outlive the reference and must not be a temporary. Index subtracts the start of
  // kSettings from that address, which has a meaning only for a row of that array, not for a copy
  // of one.
  constexpr SettingRef(const SettingRow& row) : row_(&row) {}            // NOLINT: implicit
  constexpr const SettingRow& operator*() const { return *row_; }
  constexpr const SettingRow* operator->() const { return row_; }
  // The row's place in kSettings.
  constexpr size_t Index() const { return static_cast<size_t>(row_ - kSettings); }

 private:
  // Not owned, and never null, as both constructors set it from an existing row; the operators
  // therefore need no check. For SettingRef("Debug"), the second row, the distance from kSettings
  // gives Index 1.
  const SettingRow* row_;
};

namespace settings_table_checks {

// Compares every pair of rows once, as j starts after i. A second row of the same name could never
// be reached through SettingNamed, which stops at the first, and both rows would stand for one
// registry value with perhaps different defaults.
consteval bool NamesAreUnique() {
  for (size_t i = 0; i < kSettingCount; ++i) {
    for (size_t j = i + 1; j < kSettingCount; ++j) {
      // One side is made a string_view so that the characters are compared; two plain char
      // pointers would compare addresses.
      if (std::string_view(kSettings[i].szName) == kSettings[j].szName) return false;
    }
  }
  return true;
}

// Checks the rules between the fields of a row that their types cannot express, and which the
// functions of setting_row.cpp rely on without testing them. A new kind or field with such a rule
// needs its check here. The first row that breaks one ends the search with false.
consteval bool RowsAreWhole() {
  for (const SettingRow& row : kSettings) {
    const bool words = row.eKind == SettingKind::Switch || row.eKind == SettingKind::Choice;
    // WordIndex and DocumentedDefault use the words without a null check, so a Switch or Choice
    // must have both. The comparison works the other way too: a Text or Number row that carries
    // two words is refused, as nothing would read them.
    if (words != (row.aWords[0] != nullptr && row.aWords[1] != nullptr)) return false;
    // Both orders are allowed because the order picks the default. The words of a Choice are free
    // and are not looked at here. The check above has already shown that neither pointer is null,
    // which building a string_view from them requires.
    if (row.eKind == SettingKind::Switch) {
      const std::string_view first = row.aWords[0];
      const std::string_view second = row.aWords[1];
      if (!(first == "off" && second == "on") && !(first == "on" && second == "off")) return false;
    }
    // MendedNumber may return dwDefault in place of a bad number, so the default itself must be
    // usable. This also catches a forgotten dwDefault where dwMin is 1, since it is then 0, and a
    // range with its ends swapped, which no number lies in.
    if (row.eKind == SettingKind::Number && !InRange(row, row.dwDefault)) return false;
    // An absent value can have one outcome only: the text read before stays, or szDefault is used.
    // A row that asks for both is refused. Comparing the first character with NUL tests for the
    // empty text.
    if (row.bKeepsPrevious && row.szDefault[0] != '\0') return false;
  }
  return true;
}

// Evaluated wherever this header is included, so a bad row stops the build and neither check costs
// anything when the program runs.
static_assert(NamesAreUnique(), "two settings of one name");
// One message serves all the rules of RowsAreWhole, so it does not tell which row or which rule
// failed.
static_assert(RowsAreWhole(),
              "a switch that is not on/off, a choice without two words, or a default outside its "
              "range or beside a kept value");

}  // namespace settings_table_checks
