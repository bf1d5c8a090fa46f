// The stack as return addresses, innermost first, walked with libunwind. Internal to
// libplatform.so.
#pragma once

#include <ucontext.h>

#include <cstddef>

namespace platform {

// Chooses libunwind's lock-free per-thread cache, so that a walk inside a signal
// handler takes no lock; called once before the first walk.
void PrepareStackWalks();

// Walks fill frames with up to capacity addresses and return how many they found.
// They neither allocate nor take a lock, so the fault handler may walk.

// The stack of an interrupted thread from its signal context: the interrupted
// instruction first, then the return addresses.
size_t WalkSignalStack(ucontext_t* context, void** frames, size_t capacity);

// The return addresses from the caller of the function calling this one outwards,
// skipping `skip` more frames.
size_t WalkCurrentStack(int skip, void** frames, size_t capacity);

// Called first by the fault handler: when the fault hit a walk on this thread (a
// corrupt stack), ends that walk with the frames found so far and does not return.
void EndStackWalkOnFault();

}  // namespace platform
