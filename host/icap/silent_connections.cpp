#include "host/icap/silent_connections.h"

#include <sys/socket.h>

SilentConnections::Waiting::Waiting(SilentConnections& list, Entry& entry)
    : list_(list), entry_(entry) {
  std::lock_guard<std::mutex> lock(list_.mutex_);
  entry_.at = list_.entries_.emplace(entry_.since, &entry_);
}

SilentConnections::Waiting::~Waiting() {
  std::lock_guard<std::mutex> lock(list_.mutex_);
  if (!entry_.bClosed) list_.entries_.erase(entry_.at);
}

bool SilentConnections::CloseLongestSilent() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    // Listed connections are open: their sockets close only after they have left.
    char c = 0;
    if (recv(it->second->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0) continue;
    shutdown(it->second->fd, SHUT_RDWR);
    it->second->bClosed = true;
    entries_.erase(it);
    return true;
  }
  return false;
}
