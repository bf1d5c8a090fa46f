#include "host/proxy/origin_pool.h"

OriginPool::OriginPool(size_t cMaxIdle, size_t cMaxPerOrigin, std::chrono::milliseconds idleTimeout)
    : cMaxIdle_(cMaxIdle), cMaxPerOrigin_(cMaxPerOrigin), idleTimeout_(idleTimeout) {}

OriginPool::~OriginPool() { CloseAll(); }

bool OriginPool::Take(const std::string& szKey, Stream& stream) {
  std::optional<Stream> kept = TakeIdle(szKey, std::chrono::milliseconds(0));
  if (!kept) return false;
  stream = std::move(*kept);
  return true;
}

std::optional<Stream> OriginPool::TakeIdle(const std::string& szKey,
                                           std::chrono::milliseconds minIdle) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = idle_.find(szKey);
  if (it == idle_.end()) return std::nullopt;
  Clock::time_point now = Clock::now();
  while (!it->second.empty()) {
    // The newest is taken first; a loop taking over wants an old one.
    if (minIdle.count() > 0 && now - it->second.front().since < minIdle) return std::nullopt;
    Entry entry =
        minIdle.count() > 0 ? std::move(it->second.front()) : std::move(it->second.back());
    if (minIdle.count() > 0) {
      it->second.pop_front();
    } else {
      it->second.pop_back();
    }
    --cIdle_;
    // An origin's list stays when it is empty: the connection taken comes back to it.
    if (now - entry.since < idleTimeout_ && entry.stream.IsQuiet()) return std::move(entry.stream);
  }
  return std::nullopt;
}

bool OriginPool::TakeInto(const std::string& szKey, Stream& stream,
                          std::chrono::milliseconds minIdle) {
  std::optional<Stream> kept = TakeIdle(szKey, minIdle);
  return kept && kept->MoveInto(stream);
}

void OriginPool::Put(const std::string& szKey, Stream&& stream) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cMaxIdle_ == 0 || cMaxPerOrigin_ == 0) return;
  auto it = idle_.find(szKey);
  if (it == idle_.end()) it = idle_.emplace(szKey, std::deque<Entry>()).first;
  std::deque<Entry>& list = it->second;
  if (list.size() >= cMaxPerOrigin_) {
    list.pop_front();
    --cIdle_;
  }
  if (cIdle_ >= cMaxIdle_) CloseOldest();
  list.push_back({std::move(stream), Clock::now()});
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
  oldest->second.pop_front();
  --cIdle_;
}

void OriginPool::CloseExpired() {
  std::lock_guard<std::mutex> lock(mutex_);
  Clock::time_point now = Clock::now();
  for (auto it = idle_.begin(); it != idle_.end();) {
    std::deque<Entry>& list = it->second;
    while (!list.empty() &&
           (now - list.front().since >= idleTimeout_ || !list.front().stream.IsQuiet())) {
      list.pop_front();
      --cIdle_;
    }
    // Lists left empty go (one the next request brings back is made again).
    it = list.empty() ? idle_.erase(it) : std::next(it);
  }
}

void OriginPool::CloseAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  idle_.clear();
  cIdle_ = 0;
}

size_t OriginPool::IdleCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return cIdle_;
}
