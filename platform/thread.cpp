/*
 * Runs a function object on a pthread and lets the handle's owner wait for its end within a time
 * limit. The routine travels to the new thread in a heap block that changes owner once the thread
 * starts.
 */
#include "platform/thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "platform/last_error.h"

namespace {

struct StartBlock {
  std::function<void()> routine;
};

void* ThreadStart(void* arg) {
  // The new thread owns the block from here and frees it when the routine returns.
  std::unique_ptr<StartBlock> block(static_cast<StartBlock*>(arg));
  block->routine();
  return nullptr;
}

}  // namespace

uint32_t GetCurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

ThreadHandle::~ThreadHandle() {
  if (!joined_) pthread_detach(thread_);
}

std::unique_ptr<ThreadHandle> ThreadHandle::Create(std::function<void()> routine) {
  std::unique_ptr<ThreadHandle> handle(new ThreadHandle());
  auto* block = new StartBlock{std::move(routine)};
  int rc = pthread_create(&handle->thread_, nullptr, ThreadStart, block);
  if (rc != 0) {
    // No thread started to take the block over, so it is freed here.
    delete block;
    SetLastErrorFromErrno(rc);
    return nullptr;
  }
  handle->threadId_ = static_cast<uint32_t>(handle->thread_);
  return handle;
}

uint32_t ThreadHandle::Wait(uint32_t milliseconds) {
  // A pthread can be joined only once, so later waits answer from joined_.
  if (joined_) return WAIT_OBJECT_0;
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  // The join takes an absolute time with nanoseconds below one second: 1500 ms from 10.7 s gives
  // 11 s + 1200000000 ns, carried to 12 s + 200000000 ns.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  int rc = pthread_timedjoin_np(thread_, nullptr, &deadline);
  if (rc == 0) {
    joined_ = true;
    return WAIT_OBJECT_0;
  }
  if (rc == ETIMEDOUT) return WAIT_TIMEOUT;
  SetLastErrorFromErrno(rc);
  return WAIT_FAILED;
}
