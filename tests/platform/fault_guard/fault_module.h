// A separate shared object for the fault guard's tests. Its lock is one per thread.
#pragma once

#define FAULT_MODULE_API __attribute__((visibility("default")))

namespace fault_module {

// Writes through address while holding the module's lock.
FAULT_MODULE_API void WriteThrough(volatile int* address);
// Calls callback while holding the module's lock.
FAULT_MODULE_API void Invoke(void (*callback)());
FAULT_MODULE_API bool LockIsFree();

}  // namespace fault_module
