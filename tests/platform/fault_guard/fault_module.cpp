#include "tests/platform/fault_guard/fault_module.h"

#include <mutex>

namespace fault_module {
namespace {

// One per thread, so that threads faulting at once each find their own lock free.
thread_local std::mutex gLock;

}  // namespace

void WriteThrough(volatile int* address) {
  std::lock_guard hold(gLock);
  *address = 1;
}

void Invoke(void (*callback)()) {
  std::lock_guard hold(gLock);
  callback();
}

bool LockIsFree() {
  if (!gLock.try_lock()) return false;
  gLock.unlock();
  return true;
}

}  // namespace fault_module
