// Threads with a bounded wait (CreateThread / WaitForSingleObject).
#pragma once

#include <pthread.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/export.h"

constexpr uint32_t WAIT_OBJECT_0 = 0;
constexpr uint32_t WAIT_ABANDONED = 0x80;
constexpr uint32_t WAIT_TIMEOUT = 258;
constexpr uint32_t WAIT_FAILED = 0xFFFFFFFF;

// A started thread. Destroying a handle whose thread still runs detaches it: the
// thread goes on, and the module that runs it must not be unloaded.
class PLATFORM_API ThreadHandle {
 public:
  ~ThreadHandle();
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;

  // Starts routine on a new thread with the default stack size; null on failure
  // (the last error is set).
  static std::unique_ptr<ThreadHandle> Create(std::function<void()> routine);

  // Waits up to milliseconds for the thread to end: WAIT_OBJECT_0, WAIT_TIMEOUT or
  // WAIT_FAILED (last error set).
  uint32_t Wait(uint32_t milliseconds);
  uint32_t ThreadId() const { return threadId_; }

 private:
  ThreadHandle() = default;
  pthread_t thread_{};
  bool joined_ = false;
  uint32_t threadId_ = 0;
};

// The calling thread's id (its kernel thread id).
PLATFORM_API uint32_t GetCurrentThreadId();
