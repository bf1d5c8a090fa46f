// The client connections of one event loop that wait for a request: none sent yet, or
// idle between requests. When the host is full, the one silent longest is closed to
// make room for a new connection, as nginx reuses its idle connections.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

class SilentList {
 public:
  using Clock = std::chrono::steady_clock;

  // One connection's place in the list, kept by the connection.
  class Entry {
   public:
    // Whether the connection was closed to make room (it stays so).
    bool Closed() const { return bClosed_.load(std::memory_order_acquire); }

   private:
    friend class SilentList;
    int fd_ = -1;
    Entry* pPrev_ = nullptr;
    Entry* pNext_ = nullptr;
    Clock::time_point since_{};
    bool bListed_ = false;
    std::atomic<bool> bClosed_{false};
  };

  SilentList() = default;
  SilentList(const SilentList&) = delete;
  SilentList& operator=(const SilentList&) = delete;

  // The connection on socket fd waits for a request from now on; its socket stays
  // open until it has left.
  void Enter(Entry& entry, int fd);
  // Its wait is over (also when it goes away); false when it was closed meanwhile.
  bool Leave(Entry& entry);
  // Since when the connection silent longest has waited; nothing when none waits.
  std::optional<Clock::time_point> OldestSince() const;
  // Shuts down the socket of the connection silent longest (its wait then ends),
  // passing over one whose bytes have just arrived; false when none is left.
  bool CloseOldest();

 private:
  void Unlink(Entry& entry);

  mutable std::mutex mutex_;
  Entry* pFirst_ = nullptr;  // the longest silent
  Entry* pLast_ = nullptr;
};
