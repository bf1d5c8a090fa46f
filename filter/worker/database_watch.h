// The working thread's watch on the database folder between reloads: a database file
// added, removed, renamed or rewritten (the updater's new databases, signatures of
// others, ignore lists) makes a reload due once the folder has been quiet for a while,
// whatever the versions say.
#pragma once

#include <chrono>
#include <optional>

#include "filter/scan/database_folder.h"

// How long the folder must stay unchanged before the reload: an updater writes and
// renames several files one after the other, and one reload takes them all.
inline constexpr std::chrono::seconds kDatabaseQuietTime{5};

class DatabaseFolderWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // The database folder as it is now: taken before a load, and given to LoadTried after it.
  static DatabaseFolderState Look();
  // A load from the folder as it stood in state was tried (it built an engine or
  // failed): later changes are seen against it.
  void LoadTried(DatabaseFolderState state);
  // One look, once per tick: true when the folder differs from the state of the last load
  // tried and has not changed for kDatabaseQuietTime. A change is logged when first seen.
  bool ReloadDue(Clock::time_point now);
  // The reload that was due could not be tried (the folder was locked): the quiet time
  // starts again.
  void Postpone(Clock::time_point now);

 private:
  DatabaseFolderState loaded_;
  DatabaseFolderState seen_;                // at the last look
  std::optional<Clock::time_point> since_;  // when seen_ began, while it differs from loaded_
};
