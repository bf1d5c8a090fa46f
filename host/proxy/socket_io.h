// Reads and writes on a connected socket with time-outs: every wait is a poll(),
// so no thread ever blocks without a bound, and a wait on one socket can also
// watch a second one whose peer may go away.
#pragma once

#include <cstddef>
#include <cstdint>

enum class IoStatus {
  Ok,
  Eof,       // the peer closed its sending side
  TimedOut,  // nothing moved within the time-out
  PeerGone,  // the watched socket's peer closed or reset its connection
  Stopped,   // the stop descriptor became readable
  Failed,    // a socket error; iErrno says which
};

struct IoResult {
  IoStatus status = IoStatus::Ok;
  size_t cb = 0;
  int iErrno = 0;
};

// Waits until fd has bytes or its end to read. watchFd (or -1): a socket whose
// peer closing or resetting ends the wait with PeerGone; stopFd (or -1): a
// descriptor whose readability ends it with Stopped.
IoResult WaitReadable(int fd, uint32_t dwTimeoutMs, int watchFd = -1, int stopFd = -1);

// One read of at most cb bytes, after a wait as above.
IoResult ReadSome(int fd, char* p, size_t cb, uint32_t dwTimeoutMs, int watchFd = -1,
                  int stopFd = -1);

// Writes all cb bytes; the time-out bounds each wait for the peer to take more.
IoResult WriteAll(int fd, const char* p, size_t cb, uint32_t dwTimeoutMs);

// Connects a non-blocking socket within the time-out; Ok, TimedOut or Failed.
IoResult ConnectWithin(int fd, const void* pAddr, uint32_t cbAddr, uint32_t dwTimeoutMs);

// Whether the peer of fd has closed or reset its connection, without waiting or
// reading.
bool PeerHasGone(int fd);
