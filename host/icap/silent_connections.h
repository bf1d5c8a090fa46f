// The connections that wait for a request with none of its bytes received yet: when
// every connection is taken, the one silent longest is closed to make room for a new
// one, so that connections that send nothing cannot lock ICAP clients out.
#pragma once

#include <chrono>
#include <map>
#include <mutex>

class SilentConnections {
 public:
  using Clock = std::chrono::steady_clock;

  // One connection's place in the list, kept by the connection.
  struct Entry {
    int fd = -1;
    Clock::time_point since;  // when it last sent a byte (or was accepted)
    bool bClosed = false;     // closed to make room (read once it has left the list)
    bool bListed = false;
    std::multimap<Clock::time_point, Entry*>::iterator at;
  };

  // Lists a connection at its accept, before its thread runs, so that a burst of new
  // connections can make room among themselves; the first Waiting adopts the entry.
  void List(Entry& entry);
  // Takes the connection off the list if it is still on it.
  void Unlist(Entry& entry);

  // Lists the connection for as long as it lives: around one wait for a request.
  class Waiting {
   public:
    Waiting(SilentConnections& list, Entry& entry);
    ~Waiting();
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

   private:
    SilentConnections& list_;
    Entry& entry_;
  };

  // Shuts down the socket of the connection silent longest (its thread then sees
  // the end), passing over one whose bytes have just arrived; false when none is
  // listed.
  bool CloseLongestSilent();

 private:
  std::mutex mutex_;
  std::multimap<Clock::time_point, Entry*> entries_;
};
