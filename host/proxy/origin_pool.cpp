#include "host/proxy/origin_pool.h"

#include <unistd.h>

#include "host/net/socket_io.h"

OriginPool::OriginPool(size_t cMaxIdle, size_t cMaxPerOrigin, std::chrono::milliseconds idleTimeout)
    : cMaxIdle_(cMaxIdle), cMaxPerOrigin_(cMaxPerOrigin), idleTimeout_(idleTimeout) {}

OriginPool::~OriginPool() { CloseAll(); }

bool OriginPool::Take(const std::string& szKey, Socket& socket) {
  return TakeIdle(szKey, socket, std::chrono::milliseconds(0));
}

bool OriginPool::TakeIdle(const std::string& szKey, Socket& socket,
                          std::chrono::milliseconds minIdle) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = idle_.find(szKey);
  if (it == idle_.end()) return false;
  Clock::time_point now = Clock::now();
  while (!it->second.empty()) {
    // The newest is taken first; a loop taking over wants an old one.
    if (minIdle.count() > 0 && now - it->second.front().since < minIdle) return false;
    Entry entry =
        minIdle.count() > 0 ? std::move(it->second.front()) : std::move(it->second.back());
    if (minIdle.count() > 0) {
      it->second.pop_front();
    } else {
      it->second.pop_back();
    }
    --cIdle_;
    if (now - entry.since < idleTimeout_ && IsQuiet(entry.socket.native_handle())) {
      if (it->second.empty()) idle_.erase(it);
      socket = std::move(entry.socket);
      return true;
    }
  }
  idle_.erase(it);
  return false;
}

bool OriginPool::TakeInto(const std::string& szKey, Socket& socket,
                          std::chrono::milliseconds minIdle) {
  Socket kept(socket.get_executor());
  if (!TakeIdle(szKey, kept, minIdle)) return false;
  boost::system::error_code ec;
  auto protocol = kept.local_endpoint(ec).protocol();
  if (ec) return false;
  int fd = kept.release(ec);
  if (ec) return false;
  socket.assign(protocol, fd, ec);
  if (!ec) return true;
  ::close(fd);
  return false;
}

void OriginPool::Put(const std::string& szKey, Socket&& socket) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cMaxIdle_ == 0 || cMaxPerOrigin_ == 0) return;
  std::deque<Entry>& list = idle_[szKey];
  if (list.size() >= cMaxPerOrigin_) {
    list.pop_front();
    --cIdle_;
  }
  if (cIdle_ >= cMaxIdle_) CloseOldest();
  idle_[szKey].push_back({std::move(socket), Clock::now()});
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
  if (oldest->second.empty()) idle_.erase(oldest);
}

void OriginPool::CloseExpired() {
  std::lock_guard<std::mutex> lock(mutex_);
  Clock::time_point now = Clock::now();
  for (auto it = idle_.begin(); it != idle_.end();) {
    std::deque<Entry>& list = it->second;
    while (!list.empty() && (now - list.front().since >= idleTimeout_ ||
                             !IsQuiet(list.front().socket.native_handle()))) {
      list.pop_front();
      --cIdle_;
    }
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
