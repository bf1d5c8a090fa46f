// Counts the calls that change the process's address space (mmap, munmap, madvise,
// mprotect) made while counting is on: what links this library links with --wrap for
// each, so every call from its own objects, the filter's included, passes here.
#pragma once

#include <string>
#include <vector>

void StartCountingAddressSpaceCalls();
// Stops counting and returns the names of the calls made meanwhile, in order.
std::vector<std::string> StopCountingAddressSpaceCalls();
