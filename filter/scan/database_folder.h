// What a look at the database folder sees of the files the engine loads from it, so that
// a change between two looks (a file added, removed, renamed or rewritten) can be told.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One database file: its name in the folder and what changes when it is replaced or
// rewritten (a rename over it gives another inode, a rewrite another time or size).
struct DatabaseFile {
  std::string szName;
  uint64_t qwSize = 0;
  int64_t llModified = 0;  // nanoseconds since 1970
  uint64_t qwInode = 0;
  bool operator==(const DatabaseFile&) const = default;
};

// The folder's database files by name, and the folder they were read from.
struct DatabaseFolderState {
  std::string szFolder;
  std::vector<DatabaseFile> files;
  bool operator==(const DatabaseFolderState&) const = default;
};

// Whether the engine loads a file of this name from its database folder (the
// signature, certificate, ignore and configuration files, any letter case); other
// files there (the updater's own state, temporary files, the lock file) count for
// nothing.
bool IsDatabaseFileName(std::string_view name);
// Whether such a file holds signatures (not only ignore lists, configuration or
// headers): a folder without one gives an engine that finds nothing.
bool IsSignatureFileName(std::string_view name);

// The regular database files of folder, and the version headers of the main and daily
// database below it ("main.inc/main.info", "daily.inc/daily.info"), sorted by name. A
// folder that cannot be read holds none.
DatabaseFolderState LookAtDatabaseFolder(const std::string& folder);

// What differs from before to after, for a log line: "extra.ndb added, daily.cld
// changed, old.hdb removed" (at most a few names, then how many more).
std::string DescribeDatabaseFolderChange(const DatabaseFolderState& before,
                                         const DatabaseFolderState& after);
