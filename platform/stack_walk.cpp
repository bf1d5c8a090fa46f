#include "platform/stack_walk.h"

#include <csetjmp>

#define UNW_LOCAL_ONLY
#include <libunwind.h>

namespace platform {
namespace {

// Read by the signal handler: initial-exec, so that reading it never allocates.
__attribute__((tls_model("initial-exec"))) thread_local sigjmp_buf* tWalkJump = nullptr;

// Where a walk puts what it finds; volatile, so that a fault's jump back out of the walk
// finds every frame stored so far.
struct Found {
  void** frames;
  size_t capacity;
  volatile size_t count;
};

// The walk proper, in a frame of its own that a fault jumps out of whole.
void Collect(unw_cursor_t* cursor, int skip, Found* found) {
  for (int step = 1; step > 0 && found->count < found->capacity; step = unw_step(cursor)) {
    unw_word_t ip = 0;
    if (unw_get_reg(cursor, UNW_REG_IP, &ip) != 0 || ip == 0) break;
    if (skip > 0) {
      --skip;
      continue;
    }
    found->frames[found->count] = reinterpret_cast<void*>(ip);
    found->count = found->count + 1;
  }
}

size_t Walk(unw_cursor_t* cursor, int skip, void** frames, size_t capacity) {
  Found found{frames, capacity, 0};
  sigjmp_buf jump;
  if (sigsetjmp(jump, 1) == 0) {
    tWalkJump = &jump;
    Collect(cursor, skip, &found);
  }
  tWalkJump = nullptr;
  return found.count;
}

}  // namespace

void PrepareStackWalks() { unw_set_caching_policy(unw_local_addr_space, UNW_CACHE_PER_THREAD); }

size_t WalkSignalStack(ucontext_t* context, void** frames, size_t capacity) {
  unw_cursor_t cursor;
  if (unw_init_local2(&cursor, context, UNW_INIT_SIGNAL_FRAME) != 0) return 0;
  return Walk(&cursor, 0, frames, capacity);
}

__attribute__((noinline)) size_t WalkCurrentStack(int skip, void** frames, size_t capacity) {
  unw_context_t context;
  unw_cursor_t cursor;
  // The first frame is this function, the second its caller.
  if (unw_getcontext(&context) != 0 || unw_init_local(&cursor, &context) != 0) return 0;
  return Walk(&cursor, skip + 2, frames, capacity);
}

void EndStackWalkOnFault() {
  if (tWalkJump) siglongjmp(*tWalkJump, 1);
}

}  // namespace platform
