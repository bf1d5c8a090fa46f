/*
 * Compares the folder at each look with the state of the last load tried and with the previous
 * look. The first difference starts the quiet time, each further one restarts it, and a return to
 * the loaded state cancels it.
 */
#include "filter/worker/database_watch.h"

#include <utility>

#include "filter/core/debug_msg.h"
#include "filter/core/settings.h"

DatabaseFolderState DatabaseFolderWatch::Look() {
  return LookAtDatabaseFolder(CurrentSettings()->ClamAVDBDirectory);
}

void DatabaseFolderWatch::LoadTried(DatabaseFolderState state) {
  loaded_ = std::move(state);
  since_.reset();
}

bool DatabaseFolderWatch::ReloadDue(Clock::time_point now) {
  DatabaseFolderState current = Look();
  if (current == loaded_) {
    since_.reset();
    seen_ = std::move(current);
    return false;
  }
  if (!since_) {
    DebugMsg(
        "WorkingThread: database folder changed (%s), the signatures are reloaded once it has "
        "been quiet for %lld s",
        DescribeDatabaseFolderChange(loaded_, current).c_str(),
        static_cast<long long>(kDatabaseQuietTime.count()));
  } else if (current != seen_) {
    if (DebugOn()) {
      DebugMsg("WorkingThread: database folder changed again (%s)",
               DescribeDatabaseFolderChange(seen_, current).c_str());
    }
  } else {
    // With changes seen at 0 s and 3 s this turns true at 8 s, and stays so until LoadTried,
    // Postpone or another change.
    return now - *since_ >= kDatabaseQuietTime;
  }
  since_ = now;
  seen_ = std::move(current);
  return false;
}

void DatabaseFolderWatch::Postpone(Clock::time_point now) {
  // Without a pending change there is no quiet time to restart.
  if (since_) since_ = now;
}
