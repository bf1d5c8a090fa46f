// How a host program learns that it is to stop: SIGINT and SIGTERM are blocked in
// every thread started after this call (the filters' own threads too) and arrive
// through a signalfd; SIGPIPE is ignored, so that a peer gone shows as a failed
// write.
#pragma once

// The signalfd, or -1 with errno set.
int WatchStopSignals();
