// The connections to the Redis server that VirusCacheRedis names, each used by one thread
// at a time. A thread of the pool's own makes and checks them: it notices an outage, logs
// its start and its end (always), and reconnects with back-off. While the server is not
// known to answer, Take gives nothing at once; no lock is held while a connection waits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "filter/core/service_address.h"
#include "filter/redis/redis_connection.h"

class RedisPool;

// A connection taken from the pool for one exchange; it goes back when the lease ends,
// unless Failed dropped it.
class RedisLease {
 public:
  RedisLease() = default;
  RedisLease(RedisPool* pool, std::unique_ptr<RedisConnection> connection, uint64_t generation)
      : pool_(pool), connection_(std::move(connection)), generation_(generation) {}
  RedisLease(RedisLease&& other) noexcept = default;
  RedisLease& operator=(RedisLease&& other) noexcept;
  ~RedisLease();

  explicit operator bool() const { return connection_ != nullptr; }
  RedisConnection* operator->() const { return connection_.get(); }
  // The exchange failed: the connection is dropped and the pool checks the server.
  void Failed(const std::string& reason);

 private:
  void Return();

  RedisPool* pool_ = nullptr;
  std::unique_ptr<RedisConnection> connection_;
  uint64_t generation_ = 0;
};

class RedisPool {
 public:
  RedisPool();
  ~RedisPool();
  RedisPool(const RedisPool&) = delete;
  RedisPool& operator=(const RedisPool&) = delete;

  // Starts the pool's thread, which follows the settings in force: a reload that
  // changes VirusCacheRedis moves the pool to the new server (empty: no server).
  void Start();
  // Ends the thread and drops every connection; leases still out are dropped on return.
  void Stop();

  // A connection, waiting until deadline for a free one; empty when there is no server,
  // it is not known to answer, or no connection came free in time.
  RedisLease Take(SocketDeadline deadline);
  // True while the server answers.
  bool Reachable() const;
  // Outages begun since the start.
  uint64_t Outages() const { return cOutages_.load(std::memory_order_relaxed); }

  // The connections the pool keeps: one per processor, 4 to 16.
  static size_t TargetConnections();

 private:
  friend class RedisLease;
  enum class State : uint8_t { Off, Connecting, Healthy, Checking, Outage };

  void Run();
  // Follows a change of the address; false when there is none to use.
  bool FollowSettings();
  // Makes up to count new connections, each connected and answering a PING; true when
  // the server answered at all (*why says what failed otherwise).
  bool Connect(size_t count, std::string* why);
  // PINGs an idle connection; a failure begins a check.
  void PingIdle();
  void MarkReachable();
  void MarkUnreachable(const std::string& why);
  // Forgets every connection (the idle ones are returned, to be closed without the lock;
  // leased ones are dropped when they come back) and turns the pool off.
  std::vector<std::unique_ptr<RedisConnection>> TurnOff();
  void Give(std::unique_ptr<RedisConnection> connection, uint64_t generation);
  void Drop(uint64_t generation, const std::string& reason);
  // Waits on the monitor's condition until the time passes or it is woken; false at stop.
  bool Pause(std::chrono::milliseconds length);

  mutable std::mutex mutex_;
  std::condition_variable freed_;  // a connection went back to the idle list
  std::condition_variable wake_;   // the monitor has something to do
  std::vector<std::unique_ptr<RedisConnection>> idle_;
  size_t cOpen_ = 0;  // connections of this generation, idle or leased
  uint64_t generation_ = 1;
  State state_ = State::Off;
  bool bCheck_ = false;
  bool bStop_ = false;
  // Since when the server has not answered, and why: the outage's start.
  std::chrono::system_clock::time_point failedSince_{};
  std::string szFailure_;
  std::atomic<uint64_t> cOutages_{0};

  // The monitor thread's own.
  std::string szAddressText_;
  ServiceAddress address_;
  std::vector<Endpoint> endpoints_;
  std::chrono::steady_clock::time_point lastPing_{};
  std::thread thread_;
};
