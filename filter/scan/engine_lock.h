// The lock of the compiled engine: shared by the scans, which run side by side on one
// engine, and exclusive for every load, reload and release of the engine.
#pragma once

#include <pthread.h>

class EngineLockType {
 public:
  EngineLockType();
  EngineLockType(const EngineLockType&) = delete;
  EngineLockType& operator=(const EngineLockType&) = delete;

  // Exclusive: loads, reloads, releases. Once a writer waits, new scans wait behind
  // it, so that scans arriving one after another cannot hold it off for ever.
  void lock();
  bool try_lock();
  void unlock();
  // Shared: scans.
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t lock_;
};

// Created on first use and never destroyed: a scan may still be waiting for it, or
// holding it, when the filter stops.
extern EngineLockType& EngineLock;
