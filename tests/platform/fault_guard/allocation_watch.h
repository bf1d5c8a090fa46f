// Counts the heap allocations and frees this thread makes while a watch is on, for
// checking that a code path never enters the allocator: the test program's own malloc
// family, forwarding to the C library's, counts them. Not under a sanitizer, whose
// allocator replaces the program's and whose runtime allocates on the paths watched.
#pragma once

#include <cstddef>

namespace allocation_watch {

// False under a sanitizer: the other calls then do nothing.
bool Available();

// Starts counting this thread's calls from zero.
void Start();
// Stops counting; the number of calls since Start.
size_t Stop();

// Allocates, and the allocator writes through a null pointer, as a damaged heap makes it.
void FaultInsideTheAllocator();

}  // namespace allocation_watch
