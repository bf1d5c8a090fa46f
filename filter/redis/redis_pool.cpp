/*
 * Lends connections to one Redis server and lets a monitor thread decide whether they may be used.
 * Run follows the settings, fills the pool through Connect and keeps the state; Take lends only
 * while that is Healthy. A lease comes back through Give, or through Drop when its exchange
 * failed, which wakes the monitor for a check. mutex_ guards the idle list, the counts and the
 * state, and network waits happen outside it. The generation number keeps a lease from an earlier
 * server from being counted or reused.
 */
#include "filter/redis/redis_pool.h"

#include <algorithm>
#include <cstring>

#include "filter/core/debug_msg.h"
#include "filter/core/outage_log.h"
#include "filter/core/settings.h"

namespace {

// The pauses between failed attempts run 100, 200, 400, 800, 1600 and then 2000 ms; a success
// starts them at 100 again.
constexpr std::chrono::milliseconds kFirstBackOff{100};
constexpr std::chrono::milliseconds kLongestBackOff{2000};
// While all is well, an idle connection is PINGed this often.
constexpr std::chrono::milliseconds kPingInterval{2000};
// A check of the server: it answers when one of these PINGs comes back within the
// lookup time-out (one late answer, a thread descheduled, is no outage).
constexpr int kCheckPings = 3;

bool IsPong(const std::vector<RedisReply>& replies) {
  return replies.size() == 1 && replies[0]->type == REDIS_REPLY_STATUS &&
         std::strcmp(replies[0]->str, "PONG") == 0;
}

SocketDeadline After(uint32_t milliseconds) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
}

}  // namespace

// The connection held so far goes back first, or it would be closed while cOpen_ still counted it.
// The move leaves other without a connection, so its destructor returns nothing.
RedisLease& RedisLease::operator=(RedisLease&& other) noexcept {
  if (this != &other) {
    Return();
    pool_ = other.pool_;
    connection_ = std::move(other.connection_);
    generation_ = other.generation_;
  }
  return *this;
}

RedisLease::~RedisLease() { Return(); }

void RedisLease::Return() {
  if (connection_ != nullptr) pool_->Give(std::move(connection_), generation_);
}

void RedisLease::Failed(const std::string& reason) {
  if (connection_ == nullptr) return;
  connection_.reset();
  pool_->Drop(generation_, reason);
}

RedisPool::RedisPool() = default;

RedisPool::~RedisPool() { Stop(); }

// Two processors give 4, eight give 8 and 64 give 16; hardware_concurrency may answer 0 when it
// does not know, which gives 4.
size_t RedisPool::TargetConnections() {
  return std::clamp<size_t>(std::thread::hardware_concurrency(), 4, 16);
}

void RedisPool::Start() {
  {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return;
    bStop_ = false;
  }
  thread_ = std::thread([this] { Run(); });
}

void RedisPool::Stop() {
  {
    std::lock_guard lock(mutex_);
    bStop_ = true;
  }
  wake_.notify_all();
  freed_.notify_all();
  // The join comes before TurnOff, since a running monitor could still change the state, and
  // before szAddressText_ is cleared, which that thread uses without the lock. The cleared text
  // makes a later Start treat the address as new.
  if (thread_.joinable()) thread_.join();
  const auto dropped = TurnOff();
  szAddressText_.clear();
}

std::vector<std::unique_ptr<RedisConnection>> RedisPool::TurnOff() {
  std::vector<std::unique_ptr<RedisConnection>> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(idle_);
  cOpen_ = 0;
  // Leases still out carry the old number, so Give and Drop ignore them and cOpen_ can start from
  // 0.
  generation_++;
  state_ = State::Off;
  bCheck_ = false;
  return dropped;
}

RedisLease RedisPool::Take(SocketDeadline deadline) {
  std::unique_lock lock(mutex_);
  while (true) {
    // Checked again after each wake-up, because MarkUnreachable and Stop wake the waiters too, and
    // then there is nothing to wait for.
    if (state_ != State::Healthy) return {};
    if (!idle_.empty()) {
      std::unique_ptr<RedisConnection> connection = std::move(idle_.back());
      idle_.pop_back();
      return RedisLease(this, std::move(connection), generation_);
    }
    if (freed_.wait_until(lock, deadline) == std::cv_status::timeout) return {};
  }
}

bool RedisPool::Reachable() const {
  std::lock_guard lock(mutex_);
  return state_ == State::Healthy;
}

void RedisPool::Give(std::unique_ptr<RedisConnection> connection, uint64_t generation) {
  std::unique_lock lock(mutex_);
  if (generation != generation_) return;  // of a server no longer used: dropped
  // During an outage the connection is let go and no longer counted. In Checking it joins the idle
  // list, where Take leaves it until the state is Healthy again.
  if (state_ == State::Outage || state_ == State::Off) {
    cOpen_--;
    return;
  }
  idle_.push_back(std::move(connection));
  lock.unlock();
  freed_.notify_one();
}

void RedisPool::Drop(uint64_t generation, const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return;
    cOpen_--;
    // The first failure sets the start and reason of a possible outage; those that follow while
    // Checking just ask for a check.
    if (state_ == State::Healthy) {
      state_ = State::Checking;
      failedSince_ = std::chrono::system_clock::now();
      szFailure_ = reason;
    }
    bCheck_ = true;
  }
  if (DebugOn()) DebugMsg("RedisMonitor: an exchange with Redis failed (%s)", reason.c_str());
  wake_.notify_one();
}

bool RedisPool::Pause(std::chrono::milliseconds length) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, length, [this] { return bStop_ || bCheck_; });
  return !bStop_;
}

bool RedisPool::FollowSettings() {
  const auto settings = CurrentSettings();
  if (settings->VirusCacheRedis == szAddressText_) return !szAddressText_.empty();
  szAddressText_ = settings->VirusCacheRedis;
  const auto dropped = TurnOff();
  endpoints_.clear();
  if (szAddressText_.empty()) return false;
  std::string why;
  if (!ParseServiceAddress(szAddressText_, &address_, &why)) {
    DebugMsg(
        "RedisMonitor: VirusCacheRedis \"%s\" is no address (%s), the virus cache is not shared",
        szAddressText_.c_str(), why.c_str());
    return false;
  }
  std::lock_guard lock(mutex_);
  state_ = State::Connecting;
  return true;
}

// One working connection is enough for true, even if a later one fails: with count 8 and the third
// refused, two join the idle list and the result is true.
bool RedisPool::Connect(size_t count, std::string* why) {
  const auto settings = CurrentSettings();
  if (endpoints_.empty() && !ResolveServiceAddress(address_, &endpoints_, why)) {
    *why = "cannot resolve " + address_.szText + ": " + *why;
    return false;
  }
  bool answered = false;
  for (size_t made = 0; made < count; made++) {
    auto connection = std::make_unique<RedisConnection>();
    if (!connection->Open(endpoints_, After(settings->VirusCacheRedisConnectTimeout), why)) {
      // The name may point elsewhere by now.
      if (!address_.bLocal) endpoints_.clear();
      return answered;
    }
    bool pong = false;
    // Each PING gets a fresh lookup time-out. A failed exchange costs the connection and is tried
    // again on a new one, but an answer other than PONG ends the check at once.
    for (int ping = 0; ping < kCheckPings && !pong; ping++) {
      std::vector<RedisReply> replies;
      if (!connection->Exchange({{"PING"}}, &replies, After(settings->VirusCacheRedisLookupTimeout),
                                why)) {
        // A late answer leaves the connection unusable: the next PING needs a new one.
        connection = std::make_unique<RedisConnection>();
        if (!connection->Open(endpoints_, After(settings->VirusCacheRedisConnectTimeout), why)) {
          return answered;
        }
        continue;
      }
      pong = IsPong(replies);
      if (!pong) {
        *why = replies.size() == 1 && replies[0]->type == REDIS_REPLY_ERROR
                   ? std::string("PING answered: ") + replies[0]->str
                   : "PING not answered with PONG";
        return answered;
      }
    }
    if (!pong) {
      *why = "no answer to PING within " + std::to_string(settings->VirusCacheRedisLookupTimeout) +
             " ms (" + *why + ")";
      return answered;
    }
    answered = true;
    std::lock_guard lock(mutex_);
    if (bStop_ || state_ == State::Off) return true;
    idle_.push_back(std::move(connection));
    cOpen_++;
  }
  return answered;
}

void RedisPool::PingIdle() {
  lastPing_ = std::chrono::steady_clock::now();
  // The deadline is now, so Take does not wait: if no connection is idle, the PING is left out
  // until the next interval.
  RedisLease lease = Take(lastPing_);
  if (!lease) return;
  std::vector<RedisReply> replies;
  std::string why;
  if (!lease->Exchange({{"PING"}}, &replies, After(CurrentSettings()->VirusCacheRedisLookupTimeout),
                       &why) ||
      !IsPong(replies)) {
    lease.Failed(why.empty() ? "PING not answered with PONG" : why);
  }
}

// Checking turns back to Healthy without a log line, as no outage was announced. A failure
// reported since Run cleared bCheck_ has set it again, so it still gets a check of its own.
void RedisPool::MarkReachable() {
  State before;
  std::chrono::system_clock::time_point since;
  {
    std::lock_guard lock(mutex_);
    before = state_;
    since = failedSince_;
    if (state_ == State::Off) return;
    state_ = State::Healthy;
  }
  freed_.notify_all();
  if (before == State::Outage) {
    LogOutageEnd("RedisMonitor", "Redis at " + szAddressText_, since);
  } else if (before == State::Connecting && DebugOn()) {
    DebugMsg("RedisMonitor: the virus cache is shared through Redis at %s", szAddressText_.c_str());
  }
}

void RedisPool::MarkUnreachable(const std::string& why) {
  std::vector<std::unique_ptr<RedisConnection>> dropped;
  std::chrono::system_clock::time_point since;
  std::string reason;
  {
    std::lock_guard lock(mutex_);
    // Further failed attempts end here, so one outage is counted and logged once.
    if (state_ == State::Outage || state_ == State::Off) return;
    if (state_ != State::Checking) {
      failedSince_ = std::chrono::system_clock::now();
      szFailure_ = why;
    }
    state_ = State::Outage;
    since = failedSince_;
    reason = szFailure_ == why ? why : szFailure_ + "; " + why;
    dropped.swap(idle_);
    // Leased connections stay counted until they return: with 8 open and 3 of them leased, 3
    // remain, and Give or Drop takes off each one.
    cOpen_ -= dropped.size();
  }
  cOutages_.fetch_add(1, std::memory_order_relaxed);
  freed_.notify_all();
  LogOutageStart("RedisMonitor", "Redis at " + szAddressText_, since, reason,
                 "requests go on with the local virus cache");
}

void RedisPool::Run() {
  std::chrono::milliseconds backOff = kFirstBackOff;
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (bStop_) return;
    }
    if (!FollowSettings()) {
      if (!Pause(std::chrono::milliseconds(1000))) return;
      continue;
    }
    State state;
    size_t missing;
    bool check;
    {
      std::lock_guard lock(mutex_);
      state = state_;
      missing = TargetConnections() > cOpen_ ? TargetConnections() - cOpen_ : 0;
      check = bCheck_;
      bCheck_ = false;
    }
    if (state == State::Healthy && !check && missing == 0) {
      if (std::chrono::steady_clock::now() - lastPing_ >= kPingInterval) {
        PingIdle();
        continue;
      }
      if (!Pause(std::chrono::milliseconds(500))) return;
      continue;
    }
    std::string why;
    // At least one is asked for: with count 0 Connect would return false without trying the
    // server, and that would count as an outage.
    if (Connect(std::max<size_t>(missing, 1), &why)) {
      MarkReachable();
      backOff = kFirstBackOff;
      lastPing_ = std::chrono::steady_clock::now();
      continue;
    }
    MarkUnreachable(why);
    if (!Pause(backOff)) return;
    backOff = std::min(backOff * 2, kLongestBackOff);
  }
}
