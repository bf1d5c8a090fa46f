// How a host program learns that it is to stop or to reload: SIGINT, SIGTERM and SIGHUP
// are blocked in every thread started after this call (the filters' own threads too)
// and arrive through signalfds, the stop signals in one and SIGHUP in the other;
// SIGPIPE is ignored, so that a peer gone shows as a failed write.
#pragma once

struct SignalFds {
  int stop = -1;    // SIGINT, SIGTERM
  int hangUp = -1;  // SIGHUP
};

// Both signalfds; either is -1 with errno set when it could not be made.
SignalFds WatchSignals();
