// Threads for work that may block for seconds (a filter scanning) and for the
// event loops themselves: a task never waits for a free thread while the pool is
// below its bound, since the pool grows whenever all its threads are busy; threads
// idle for a while leave again.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

class CallPool {
 public:
  explicit CallPool(size_t cMaxThreads);
  ~CallPool();  // waits for the threads to leave: only when no call is in flight
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  void Submit(std::function<void()> task);

 private:
  void Worker();

  const size_t cMaxThreads_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> tasks_;
  size_t cThreads_ = 0;
  size_t cIdle_ = 0;
  bool bStopping_ = false;
};
