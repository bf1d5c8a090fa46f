/*
 * Turns process signals into descriptors that can be waited on like sockets.
 */
#include "host/common/stop_signals.h"

#include <signal.h>
#include <sys/signalfd.h>

SignalFds WatchSignals() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigset_t hangUp;
  sigemptyset(&hangUp);
  sigaddset(&hangUp, SIGHUP);
  sigset_t all = stopSignals;
  sigaddset(&all, SIGHUP);
  // Blocking is what leaves a signal pending for its signalfd; unblocked, it would take its
  // default action and end the process.
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  signal(SIGPIPE, SIG_IGN);
  SignalFds fds;
  fds.stop = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  // With no SIGHUP pending, a read here fails with EAGAIN; a read of the stop descriptor waits.
  fds.hangUp = signalfd(-1, &hangUp, SFD_CLOEXEC | SFD_NONBLOCK);
  return fds;
}
