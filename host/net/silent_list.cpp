#include "host/net/silent_list.h"

#include <sys/socket.h>

void SilentList::Enter(Entry& entry, int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (entry.bListed_ || entry.Closed()) return;
  entry.fd_ = fd;
  entry.since_ = Clock::now();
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
    shutdown(pEntry->fd_, SHUT_RDWR);
    pEntry->bClosed_.store(true, std::memory_order_release);
    Unlink(*pEntry);
    return true;
  }
  return false;
}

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
