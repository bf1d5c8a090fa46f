#include "platform/stack_walk.h"

#include <csetjmp>

#define UNW_LOCAL_ONLY
#include <libunwind.h>

namespace platform {
namespace {

constexpr size_t kMaxFrames = 64;

// Read by the signal handler: initial-exec, so that reading it never allocates.
__attribute__((tls_model("initial-exec"))) thread_local sigjmp_buf* tWalkJump = nullptr;

// The walk proper, in a frame of its own that a fault jumps out of whole.
void Collect(unw_cursor_t* cursor, int skip, std::vector<void*>& frames) {
  for (int step = 1; step > 0 && frames.size() < kMaxFrames; step = unw_step(cursor)) {
    unw_word_t ip = 0;
    if (unw_get_reg(cursor, UNW_REG_IP, &ip) != 0 || ip == 0) break;
    if (skip > 0) {
      --skip;
      continue;
    }
    frames.push_back(reinterpret_cast<void*>(ip));
  }
}

// frames belongs to the caller, so it keeps what was found when a fault jumps back here.
void Walk(unw_cursor_t* cursor, int skipFrames, std::vector<void*>& frames) {
  frames.reserve(kMaxFrames);
  volatile int skip = skipFrames;  // survives the jump back from a fault
  sigjmp_buf jump;
  if (sigsetjmp(jump, 1) == 0) {
    tWalkJump = &jump;
    Collect(cursor, skip, frames);
  }
  tWalkJump = nullptr;
}

}  // namespace

void PrepareStackWalks() { unw_set_caching_policy(unw_local_addr_space, UNW_CACHE_PER_THREAD); }

std::vector<void*> WalkSignalStack(ucontext_t* context) {
  unw_cursor_t cursor;
  std::vector<void*> frames;
  if (unw_init_local2(&cursor, context, UNW_INIT_SIGNAL_FRAME) == 0) Walk(&cursor, 0, frames);
  return frames;
}

__attribute__((noinline)) std::vector<void*> WalkCurrentStack(int skip) {
  unw_context_t context;
  unw_cursor_t cursor;
  std::vector<void*> frames;
  // The first frame is this function, the second its caller.
  if (unw_getcontext(&context) == 0 && unw_init_local(&cursor, &context) == 0) {
    Walk(&cursor, skip + 2, frames);
  }
  return frames;
}

void EndStackWalkOnFault() {
  if (tWalkJump) siglongjmp(*tWalkJump, 1);
}

}  // namespace platform
