#include "host/proxy/origin_pool.h"

#include <unistd.h>

#include "host/proxy/socket_io.h"

OriginPool::OriginPool(size_t cMaxIdle, size_t cMaxPerOrigin, std::chrono::milliseconds idleTimeout)
    : cMaxIdle_(cMaxIdle), cMaxPerOrigin_(cMaxPerOrigin), idleTimeout_(idleTimeout) {}

OriginPool::~OriginPool() { CloseAll(); }

PooledOrigin OriginPool::Take(const std::string& szKey) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = idle_.find(szKey);
  if (it == idle_.end()) return {};
  Clock::time_point now = Clock::now();
  while (!it->second.empty()) {
    Entry entry = it->second.back();
    it->second.pop_back();
    --cIdle_;
    if (now - entry.since < idleTimeout_ && IsQuiet(entry.origin.fd)) {
      if (it->second.empty()) idle_.erase(it);
      return entry.origin;
    }
    close(entry.origin.fd);
  }
  idle_.erase(it);
  return {};
}

void OriginPool::Put(const std::string& szKey, PooledOrigin origin) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cMaxIdle_ == 0 || cMaxPerOrigin_ == 0) {
    close(origin.fd);
    return;
  }
  std::deque<Entry>& list = idle_[szKey];
  if (list.size() >= cMaxPerOrigin_) {
    close(list.front().origin.fd);
    list.pop_front();
    --cIdle_;
  }
  if (cIdle_ >= cMaxIdle_) CloseOldest();
  idle_[szKey].push_back({origin, Clock::now()});
  ++cIdle_;
}

void OriginPool::CloseOldest() {
  auto oldest = idle_.end();
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if (it->second.empty()) continue;
    if (oldest == idle_.end() || it->second.front().since < oldest->second.front().since)
      oldest = it;
  }
  if (oldest == idle_.end()) return;
  close(oldest->second.front().origin.fd);
  oldest->second.pop_front();
  --cIdle_;
  if (oldest->second.empty()) idle_.erase(oldest);
}

void OriginPool::CloseExpired() {
  std::lock_guard<std::mutex> lock(mutex_);
  Clock::time_point now = Clock::now();
  for (auto it = idle_.begin(); it != idle_.end();) {
    std::deque<Entry>& list = it->second;
    while (!list.empty() &&
           (now - list.front().since >= idleTimeout_ || !IsQuiet(list.front().origin.fd))) {
      close(list.front().origin.fd);
      list.pop_front();
      --cIdle_;
    }
    it = list.empty() ? idle_.erase(it) : std::next(it);
  }
}

void OriginPool::CloseAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [key, list] : idle_)
    for (Entry& entry : list) close(entry.origin.fd);
  idle_.clear();
  cIdle_ = 0;
}

size_t OriginPool::IdleCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return cIdle_;
}
