/*
 * Keeps entries owned by their connections in time order; one mutex guards the map and the
 * entries' flags.
 */
#include "host/icap/silent_connections.h"

#include <sys/socket.h>

SilentConnections::Waiting::Waiting(SilentConnections& list, Entry& entry)
    : list_(list), entry_(entry) {
  list_.List(entry_);
}

SilentConnections::Waiting::~Waiting() { list_.Unlist(entry_); }

void SilentConnections::List(Entry& entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Listing twice would overwrite the iterator that Unlist erases by.
  if (entry.bListed || entry.bClosed) return;
  entry.at = entries_.emplace(entry.since, &entry);
  entry.bListed = true;
}

void SilentConnections::Unlist(Entry& entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!entry.bListed) return;
  entries_.erase(entry.at);
  entry.bListed = false;
}

bool SilentConnections::CloseLongestSilent() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    // Listed connections are open: their sockets close only after they have left.
    char c = 0;
    // The peek leaves the byte for the connection's reader; end of stream or EAGAIN counts as
    // silent.
    if (recv(it->second->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0) continue;
    // Only shut down, so the descriptor number cannot be reused while its owner holds it.
    shutdown(it->second->fd, SHUT_RDWR);
    it->second->bClosed = true;
    it->second->bListed = false;
    entries_.erase(it);
    return true;
  }
  return false;
}
