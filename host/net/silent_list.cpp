/*
 * Keeps waiting connections in a doubly linked list through their own entries, so listing one
 * allocates nothing. Closing takes two steps: CloseOldest marks an entry and moves it to a second
 * list, and ShutClosed later shuts the sockets on that list. One mutex guards both lists.
 */
#include "host/net/silent_list.h"

#include <sys/socket.h>

void SilentList::Enter(Entry& entry, int fd, Clock::time_point since) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The closed mark is never taken back, so an entry closed to make room cannot be listed again.
  if (entry.bListed_ || entry.Closed()) return;
  entry.fd_ = fd;
  entry.since_ = since;
  entry.pPrev_ = pLast_;
  entry.pNext_ = nullptr;
  if (pLast_ != nullptr) {
    pLast_->pNext_ = &entry;
  } else {
    pFirst_ = &entry;
  }
  pLast_ = &entry;
  entry.bListed_ = true;
}

bool SilentList::Leave(Entry& entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (entry.bListed_) Unlink(entry);
  // Without this, ShutClosed could later shut a descriptor number that by then belongs to another
  // connection.
  if (entry.bToShut_) {
    for (Entry** ppAt = &pToShut_; *ppAt != nullptr; ppAt = &(*ppAt)->pNext_) {
      if (*ppAt == &entry) {
        *ppAt = entry.pNext_;
        break;
      }
    }
    entry.bToShut_ = false;
    entry.pNext_ = nullptr;
  }
  return !entry.Closed();
}

std::optional<SilentList::Clock::time_point> SilentList::OldestSince() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pFirst_ == nullptr) return std::nullopt;
  return pFirst_->since_;
}

bool SilentList::CloseOldest() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Entry* pEntry = pFirst_; pEntry != nullptr; pEntry = pEntry->pNext_) {
    char c = 0;
    if (recv(pEntry->fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0) continue;
    pEntry->bClosed_.store(true, std::memory_order_release);
    Unlink(*pEntry);
    // Must follow Unlink, which clears pNext_; the link now serves the second list.
    pEntry->pNext_ = pToShut_;
    pEntry->bToShut_ = true;
    pToShut_ = pEntry;
    return true;
  }
  return false;
}

void SilentList::ShutClosed() {
  std::lock_guard<std::mutex> lock(mutex_);
  while (pToShut_ != nullptr) {
    Entry* pEntry = pToShut_;
    pToShut_ = pEntry->pNext_;
    pEntry->pNext_ = nullptr;
    pEntry->bToShut_ = false;
    shutdown(pEntry->fd_, SHUT_RDWR);
  }
}

// The caller holds mutex_, and the entry must be listed.
void SilentList::Unlink(Entry& entry) {
  if (entry.pPrev_ != nullptr) {
    entry.pPrev_->pNext_ = entry.pNext_;
  } else {
    pFirst_ = entry.pNext_;
  }
  if (entry.pNext_ != nullptr) {
    entry.pNext_->pPrev_ = entry.pPrev_;
  } else {
    pLast_ = entry.pPrev_;
  }
  entry.pPrev_ = entry.pNext_ = nullptr;
  entry.bListed_ = false;
}
