/*
 * Runs queued tasks on detached threads that Submit starts as needed; the destructor can wait for
 * them only through cThreads_.
 */
#include "host/net/call_pool.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "host/common/host_log.h"

namespace {

constexpr auto kIdleExit = std::chrono::seconds(30);

}  // namespace

CallPool::CallPool(size_t cMaxThreads) : cMaxThreads_(cMaxThreads == 0 ? 1 : cMaxThreads) {}

CallPool::~CallPool() {
  std::unique_lock<std::mutex> lock(mutex_);
  bStopping_ = true;
  work_.notify_all();
  // The owner destroys the pool only once no call is in flight.
  ended_.wait(lock, [&] { return cThreads_ == 0; });
}

void CallPool::Submit(std::function<void()> task) {
  std::unique_lock<std::mutex> lock(mutex_);
  tasks_.push_back(std::move(task));
  // Notified threads count as idle until they wake, hence the whole queue is compared: one idle
  // thread and two queued tasks start another.
  if (cIdle_ >= tasks_.size() || cThreads_ >= cMaxThreads_) {
    work_.notify_one();
    return;
  }
  ++cThreads_;
  lock.unlock();
  try {
    std::thread([this] { Worker(); }).detach();
  } catch (const std::system_error& e) {
    HostLogError("cannot start a thread for filter calls: %s", e.what());
    lock.lock();
    --cThreads_;
    work_.notify_one();
  }
}

void CallPool::Worker() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++cIdle_;
    bool bGot = work_.wait_for(lock, kIdleExit, [&] { return bStopping_ || !tasks_.empty(); });
    --cIdle_;
    // The last thread outlives the idle time-out; stopping leaves queued tasks unrun.
    if (bStopping_ || (!bGot && cThreads_ > 1)) break;
    if (tasks_.empty()) continue;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
  --cThreads_;
  // Notified under the mutex, so the destructor cannot destroy ended_ during the call.
  ended_.notify_all();
}
