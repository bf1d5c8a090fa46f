// The stack as return addresses, innermost first, walked with libunwind. Internal to
// libplatform.so.
#pragma once

#include <ucontext.h>

#include <vector>

namespace platform {

// Chooses libunwind's lock-free per-thread cache, so that a walk inside a signal
// handler takes no lock; called once before the first walk.
void PrepareStackWalks();

// The stack of an interrupted thread from its signal context: the interrupted
// instruction first, then the return addresses.
std::vector<void*> WalkSignalStack(ucontext_t* context);

// The return addresses from the caller of the function calling this one outwards,
// skipping `skip` more frames.
std::vector<void*> WalkCurrentStack(int skip);

// Called first by the fault handler: when the fault hit a walk on this thread (a
// corrupt stack), ends that walk with the frames found so far and does not return.
void EndStackWalkOnFault();

}  // namespace platform
