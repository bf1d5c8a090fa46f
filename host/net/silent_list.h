// The connections of one event loop that wait for a request: none sent yet, or idle
// between requests. When the host is full, the one silent longest is closed to make
// room for a new connection, as nginx reuses its idle connections. A new connection
// is listed at its accept, before its loop has run it, so that a burst of new
// connections makes room among themselves.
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
    bool bToShut_ = false;  // closed, its socket not yet shut down by its loop
    std::atomic<bool> bClosed_{false};
  };

  SilentList() = default;
  SilentList(const SilentList&) = delete;
  SilentList& operator=(const SilentList&) = delete;

  // The connection on socket fd waits for a request since the time given (its accept,
  // or now); its socket stays open until it has left. Listed already, it stays as it is.
  void Enter(Entry& entry, int fd, Clock::time_point since = Clock::now());
  // Its wait is over (also when it goes away): it leaves the list, and a close its loop
  // has not carried out yet is dropped. False when it was closed meanwhile.
  bool Leave(Entry& entry);
  // Since when the connection silent longest has waited; nothing when none waits.
  std::optional<Clock::time_point> OldestSince() const;
  // Marks the connection silent longest as closed and takes it off the list, passing
  // over one whose bytes have just arrived (a peek, which changes nothing on it); false
  // when none is left. Its loop then shuts its socket down with ShutClosed.
  bool CloseOldest();
  // On the loop: shuts down the sockets of the connections closed since, so that their
  // waits end.
  void ShutClosed();

 private:
  void Unlink(Entry& entry);

  mutable std::mutex mutex_;
  Entry* pFirst_ = nullptr;  // the longest silent
  Entry* pLast_ = nullptr;
  Entry* pToShut_ = nullptr;  // closed ones, linked through pNext_
};
