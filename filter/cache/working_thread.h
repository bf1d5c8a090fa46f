// The working thread: detections into the cache and statistics, engine reloads.
#pragma once

// Thread routine, created by GetFilterVersion; runs body runs until
// bStopWorkingThread is set.
void WorkingThreadFunc();
// One body run.
void WorkingThread();
