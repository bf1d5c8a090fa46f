// The host's event loops: one per core, each an io_context that owns its client
// connections. A filter call may block for seconds, so it never holds up a loop:
// it runs on the loop's thread, and once it has taken longer than a moment, a
// parked thread of the pool takes the loop over while the old one finishes the
// call; the caller then goes on on the loop. (Posting every call to a pool instead
// cost two thread switches per call and lost the benchmark.)
#pragma once

// clang-format off
#include "host/net/task.h"  // first: it brings Asio's awaitable
// clang-format on
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "host/common/counters.h"
#include "host/net/call_pool.h"
#include "host/net/silent_list.h"

// What a loop tells the connections it owns when the host stops.
class LoopMember {
 public:
  virtual ~LoopMember() = default;
  // bAbort false: connections between requests close; true: every wait ends now.
  virtual void OnStop(bool bAbort) = 0;
};

class EventLoop {
 public:
  EventLoop(CallPool& pool, unsigned uIndex);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  boost::asio::io_context& Io() { return io_; }
  // Its place among the host's loops, from 0.
  unsigned Index() const { return uIndex_; }
  // The loop's client connections that wait for a request.
  SilentList& Silent() { return silent_; }
  // Closes the loop's connection silent longest (SilentList::CloseOldest), its socket
  // shut down on the loop; false when none is left.
  bool CloseLongestSilent();
  void Start();
  // Ends the loop's threads (those inside a filter call finish it first).
  void Stop();

  // Runs fn, which may block; the loop serves its other connections meanwhile,
  // and the caller goes on on the loop afterwards. The call and its time are counted
  // in pCounts when given.
  template <typename Fn>
  Task<void> RunBlocking(Fn& fn, LoopCounters* pCounts = nullptr);

  // From inside a call that RunBlocking runs: runs fn and true when this thread still
  // runs the loop (the call went inline and the loop has not been handed over), and the
  // loop stays with it until fn returns; false without running fn otherwise.
  template <typename Fn>
  bool WhileOnLoop(Fn&& fn);
  // From inside such a call: the loop goes to another thread if this one still runs it,
  // then task runs on the loop; its result once it has ended.
  template <typename T>
  T AwaitFromCall(Task<T> task);

  // From any thread, also from inside a call: fn runs on the loop once the watcher has
  // posted it.
  void PostFromCall(std::function<void()> fn);
  // A timer of the loop's that must fire while a call holds the loop's thread (a
  // trickle to a client): while any is kept, a stuck loop is handed over even with one
  // connection.
  void KeepTimer() { ++cTimers_; }
  void DropTimer() { --cTimers_; }

  // Runs fn on the loop; counted until it runs, so that a loop stuck in a call with
  // work waiting is handed over.
  template <typename Fn>
  void Post(Fn fn) {
    ++cPending_;
    boost::asio::post(io_, [this, fn = std::move(fn)]() mutable {
      --cPending_;
      fn();
    });
  }

  void Add(LoopMember* pMember);
  void Remove(LoopMember* pMember);
  // On the loop: tells every member.
  void TellMembers(bool bAbort);

  // Gives the loop to another thread when its thread has been inside one call for
  // longer than the threshold and the loop has anything else to do: another
  // connection or work posted to it. Called by the watcher.
  void HandOffIfStuck(std::chrono::steady_clock::time_point now,
                      std::chrono::nanoseconds threshold);
  // Posts what calls left for the loop (PostFromCall). Called by the watcher.
  void PostCallMail();

 private:
  struct Runner {
    std::atomic<int> state{0};  // kIdle, kInCall, kHandedOff
    std::atomic<int64_t> callStartNs{0};
  };
  static constexpr int kIdle = 0;
  static constexpr int kInCall = 1;
  static constexpr int kHandedOff = 2;

  void StartRunner();
  void RunnerMain(Runner* pRunner);
  // Runs call(context) on this thread; true when the loop was handed to another thread
  // meanwhile.
  bool RunInline(void (*call)(void*), void* context, LoopCounters* pCounts);
  // The runner of this thread when it runs this loop inside a call, else null.
  void* RunnerInCall() const;
  // From inside a call: gives the loop to another thread if this one still runs it.
  void HandOffFromCall();

  CallPool& pool_;
  const unsigned uIndex_;
  SilentList silent_;  // before io_: the connections that io_ holds leave it
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;

  std::mutex handoffMutex_;  // the watcher's handoff against a call's end
  std::atomic<Runner*> pOwner_{nullptr};
  std::mutex runnersMutex_;
  std::condition_variable runnersEnded_;
  unsigned uLiveRunners_ = 0;

  std::mutex membersMutex_;
  std::unordered_set<LoopMember*> members_;
  std::atomic<int> cMembers_{0};
  std::atomic<int> cPending_{0};  // Post()ed work that has not run yet
  std::atomic<int> cTimers_{0};   // KeepTimer()
  std::mutex mailMutex_;
  std::vector<std::function<void()>> mail_;  // PostFromCall's, for the watcher to post
  std::atomic<bool> bMail_{false};
};

template <typename Fn>
Task<void> EventLoop::RunBlocking(Fn& fn, LoopCounters* pCounts) {
  // Back onto the loop through its queue when another thread has taken it over.
  auto call = [](void* context) { (*static_cast<Fn*>(context))(); };
  if (RunInline(call, &fn, pCounts)) co_await boost::asio::post(io_, boost::asio::use_awaitable);
}

template <typename Fn>
bool EventLoop::WhileOnLoop(Fn&& fn) {
  if (RunnerInCall() == nullptr) return false;
  std::lock_guard<std::mutex> lock(handoffMutex_);
  if (RunnerInCall() == nullptr) return false;
  fn();
  return true;
}

template <typename T>
T EventLoop::AwaitFromCall(Task<T> task) {
  HandOffFromCall();
  std::mutex mutex;
  std::condition_variable ended;
  std::optional<T> result;
  // Started from inside the loop's queue: no part of it runs on this thread. This thread
  // is still inside one of the loop's handlers, so a post of its own would wait in the
  // thread's private queue until that handler returns: the watcher posts it instead.
  // std::function copies what it holds: the task, which moves only, rides in a pointer.
  auto pTask = std::make_shared<Task<T>>(std::move(task));
  PostFromCall([&, pTask] {
    boost::asio::co_spawn(io_, std::move(*pTask), [&](std::exception_ptr, T value) {
      std::lock_guard<std::mutex> lock(mutex);
      result.emplace(std::move(value));
      ended.notify_one();
    });
  });
  std::unique_lock<std::mutex> lock(mutex);
  ended.wait(lock, [&] { return result.has_value(); });
  return std::move(*result);
}

// Every loop of the host, the threads that run them, and the watcher thread that
// hands a stuck loop over.
class EventLoops {
 public:
  // cMaxThreads: the most threads at once inside filter calls, besides the loops'.
  EventLoops(unsigned uCount, size_t cMaxThreads);
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  unsigned Count() const { return static_cast<unsigned>(loops_.size()); }
  EventLoop& At(unsigned u) { return *loops_[u]; }
  // The loops in turn, for new connections.
  EventLoop& Next();
  // Posts TellMembers to every loop.
  void TellAll(bool bAbort);
  void Stop();

 private:
  void Watch();

  std::unique_ptr<CallPool> pPool_;
  std::vector<std::unique_ptr<EventLoop>> loops_;
  unsigned uNext_ = 0;
  std::mutex watchMutex_;
  std::condition_variable watchStop_;
  bool bStopped_ = false;
  std::thread watcher_;
};
