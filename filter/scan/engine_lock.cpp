/*
 * Wraps one pthread read-write lock in the method names the standard lock holders expect, so
 * std::shared_lock can manage it.
 */
#include "filter/scan/engine_lock.h"

EngineLockType::EngineLockType() {
  pthread_rwlockattr_t attributes;
  pthread_rwlockattr_init(&attributes);
  // Only the nonrecursive kind makes readers queue behind a waiting writer; a thread must
  // therefore not take the shared lock twice.
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock_, &attributes);
  pthread_rwlockattr_destroy(&attributes);
}

void EngineLockType::lock() { pthread_rwlock_wrlock(&lock_); }

bool EngineLockType::try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }

void EngineLockType::unlock() { pthread_rwlock_unlock(&lock_); }

void EngineLockType::lock_shared() { pthread_rwlock_rdlock(&lock_); }

bool EngineLockType::try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }

void EngineLockType::unlock_shared() { pthread_rwlock_unlock(&lock_); }

// Deliberately never deleted (see the header).
EngineLockType& EngineLock = *new EngineLockType();
