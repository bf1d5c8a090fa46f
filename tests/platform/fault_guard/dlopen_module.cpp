// A shared object that the fault guard's tests load with dlopen, so that a fault in
// it is named by a module the program was not linked against.
#include <mutex>

namespace {

std::mutex gLock;

}  // namespace

// Writes through address while holding the module's lock.
extern "C" __attribute__((visibility("default"), noinline)) void DlopenModuleWriteThrough(
    volatile int* address) {
  std::lock_guard hold(gLock);
  *address = 1;
}

extern "C" __attribute__((visibility("default"))) bool DlopenModuleLockIsFree() {
  if (!gLock.try_lock()) return false;
  gLock.unlock();
  return true;
}
