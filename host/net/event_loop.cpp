#include "host/net/event_loop.h"

#include "host/common/host_log.h"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// A call that has kept a loop's thread this long makes a fresh thread take the loop.
constexpr auto kHandoffAfter = std::chrono::milliseconds(2);
constexpr auto kWatchEvery = std::chrono::milliseconds(1);

thread_local void* t_pRunner = nullptr;  // this thread's runner, on the loop it runs

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

}  // namespace

EventLoop::EventLoop(CallPool& pool, unsigned uIndex)
    : pool_(pool), uIndex_(uIndex), io_(1), work_(asio::make_work_guard(io_)) {}

EventLoop::~EventLoop() { Stop(); }

void EventLoop::Start() {
  std::lock_guard<std::mutex> lock(handoffMutex_);
  StartRunner();
}

bool EventLoop::CloseLongestSilent() {
  if (!silent_.CloseOldest()) return false;
  Post([this] { silent_.ShutClosed(); });
  return true;
}

void EventLoop::StartRunner() {
  auto* pRunner = new Runner;  // its thread deletes it
  pOwner_ = pRunner;
  {
    std::lock_guard<std::mutex> lock(runnersMutex_);
    ++uLiveRunners_;
  }
  // A parked thread of the pool takes the loop; a new one only when none is free.
  pool_.Submit([this, pRunner] { RunnerMain(pRunner); });
}

void EventLoop::RunnerMain(Runner* pRunner) {
  t_pRunner = pRunner;
  while (pOwner_.load() == pRunner && !io_.stopped()) io_.run_one();
  // A retired runner's last handler queued the continuation of its call on this
  // thread's own queue, which the scheduler of a one-thread loop does not announce:
  // wake the new owner.
  if (!io_.stopped()) asio::post(io_, [] {});
  // Only the watcher retires a runner, and it only looks at the current owner.
  delete pRunner;
  std::lock_guard<std::mutex> lock(runnersMutex_);
  --uLiveRunners_;
  runnersEnded_.notify_all();
}

void EventLoop::Stop() {
  work_.reset();
  io_.stop();
  // Threads inside a filter call are not waited for: the process ends without them.
  std::unique_lock<std::mutex> lock(runnersMutex_);
  runnersEnded_.wait_for(lock, std::chrono::seconds(1), [&] { return uLiveRunners_ == 0; });
}

bool EventLoop::RunInline(void (*call)(void*), void* context, LoopCounters* pCounts) {
  auto* pRunner = static_cast<Runner*>(t_pRunner);
  const int64_t started = NowNs();
  pRunner->callStartNs = started;
  pRunner->state = kInCall;
  call(context);
  if (pCounts != nullptr) {
    LoopCounters::Add(pCounts->filterCalls);
    LoopCounters::Add(pCounts->filterCallNs, static_cast<uint64_t>(NowNs() - started));
  }
  int expected = kInCall;
  if (pRunner->state.compare_exchange_strong(expected, kIdle)) return false;
  // Handed off: the new owner is in place once the watcher lets go of the lock.
  std::lock_guard<std::mutex> lock(handoffMutex_);
  return true;
}

void* EventLoop::RunnerInCall() const {
  auto* pRunner = static_cast<Runner*>(t_pRunner);
  if (pRunner == nullptr || pOwner_.load() != pRunner || pRunner->state.load() != kInCall)
    return nullptr;
  return pRunner;
}

void EventLoop::HandOffFromCall() {
  auto* pRunner = static_cast<Runner*>(RunnerInCall());
  if (pRunner == nullptr) return;
  std::lock_guard<std::mutex> lock(handoffMutex_);
  int expected = kInCall;
  if (!pRunner->state.compare_exchange_strong(expected, kHandedOff)) return;
  StartRunner();
}

void EventLoop::HandOffIfStuck(Clock::time_point now, std::chrono::nanoseconds threshold) {
  Runner* pRunner = pOwner_.load();
  if (pRunner == nullptr || pRunner->state.load() != kInCall) return;
  int64_t started = pRunner->callStartNs.load();
  if (now.time_since_epoch() - std::chrono::nanoseconds(started) < threshold) return;
  // A loop whose only connection is the one inside the call keeps its thread: there
  // is nobody to wait, and a handover costs two thread switches.
  if (cMembers_.load() <= 1 && cPending_.load() == 0 && cTimers_.load() == 0) return;
  std::lock_guard<std::mutex> lock(handoffMutex_);
  int expected = kInCall;
  if (!pRunner->state.compare_exchange_strong(expected, kHandedOff)) return;
  StartRunner();
}

void EventLoop::PostFromCall(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mailMutex_);
  mail_.push_back(std::move(fn));
  bMail_ = true;
}

void EventLoop::PostCallMail() {
  if (!bMail_.load()) return;
  std::vector<std::function<void()>> mail;
  {
    std::lock_guard<std::mutex> lock(mailMutex_);
    mail.swap(mail_);
    bMail_ = false;
  }
  for (auto& fn : mail) Post(std::move(fn));
}

void EventLoop::Add(LoopMember* pMember) {
  std::lock_guard<std::mutex> lock(membersMutex_);
  members_.insert(pMember);
  cMembers_ = static_cast<int>(members_.size());
}

void EventLoop::Remove(LoopMember* pMember) {
  std::lock_guard<std::mutex> lock(membersMutex_);
  members_.erase(pMember);
  cMembers_ = static_cast<int>(members_.size());
}

void EventLoop::TellMembers(bool bAbort) {
  std::vector<LoopMember*> members;
  {
    std::lock_guard<std::mutex> lock(membersMutex_);
    members.assign(members_.begin(), members_.end());
  }
  for (LoopMember* pMember : members) pMember->OnStop(bAbort);
}

EventLoops::EventLoops(unsigned uCount, size_t cMaxThreads)
    : pPool_(std::make_unique<CallPool>(cMaxThreads + uCount)) {
  for (unsigned u = 0; u < (uCount == 0 ? 1 : uCount); ++u)
    loops_.push_back(std::make_unique<EventLoop>(*pPool_, u));
  for (auto& pLoop : loops_) pLoop->Start();
  watcher_ = std::thread([this] { Watch(); });
}

EventLoops::~EventLoops() { Stop(); }

EventLoop& EventLoops::Next() {
  EventLoop& loop = *loops_[uNext_];
  uNext_ = (uNext_ + 1) % loops_.size();
  return loop;
}

void EventLoops::TellAll(bool bAbort) {
  for (auto& pLoop : loops_) {
    EventLoop* p = pLoop.get();
    p->Post([p, bAbort] { p->TellMembers(bAbort); });
  }
}

void EventLoops::Stop() {
  {
    std::lock_guard<std::mutex> lock(watchMutex_);
    if (bStopped_) return;
    bStopped_ = true;
  }
  watchStop_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  for (auto& pLoop : loops_) pLoop->Stop();
}

void EventLoops::Watch() {
  std::unique_lock<std::mutex> lock(watchMutex_);
  while (!watchStop_.wait_for(lock, kWatchEvery, [&] { return bStopped_; })) {
    Clock::time_point now = Clock::now();
    for (auto& pLoop : loops_) {
      pLoop->HandOffIfStuck(now, kHandoffAfter);
      pLoop->PostCallMail();
    }
  }
}
