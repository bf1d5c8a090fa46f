// The engine's first load after the filter's start: scans that come before it has ended
// wait for it rather than fail, so that the minutes after every start are not a window
// in which downloads go out unscanned.
#pragma once

#include <chrono>

// At start-up in library mode, before the working thread starts: the first load is due.
void BeginFirstEngineLoad();
// The first load has ended (an engine was built or the load failed), the working
// thread could not load at all, or the filter stops: every waiting scan goes on.
void EndFirstEngineLoad();
// Waits while the first load is due, at most limit (zero: until it has ended). False
// when the limit passed first.
bool WaitForFirstEngineLoad(std::chrono::milliseconds limit);
// Whether the first load is due (read without waiting).
bool FirstEngineLoadPending();
