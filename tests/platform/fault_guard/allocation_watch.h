// Counts the heap allocations and frees this thread makes while a watch is on, for
// checking that a code path never enters the allocator. The test program's own malloc
// family forwards to the C library's; under a sanitizer, whose allocator cannot be
// replaced, the sanitizer's allocation hooks count instead.
#pragma once

#include <cstddef>

namespace allocation_watch {

// Starts counting this thread's calls from zero.
void Start();
// Stops counting; the number of calls since Start.
size_t Stop();

// True when FaultInsideTheAllocator can run (not under a sanitizer).
bool CanFaultInsideTheAllocator();
// Allocates, and the allocator writes through a null pointer, as a damaged heap makes it.
void FaultInsideTheAllocator();

}  // namespace allocation_watch
