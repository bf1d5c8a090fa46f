// What a wait on a socket ended with, and the few socket operations that run
// outside the event loops: a filter's WriteClient writes at once, from inside its
// call, and a pooled origin connection is checked for bytes nobody asked for.
#pragma once

#include <cstddef>
#include <cstdint>

enum class IoStatus {
  Ok,
  Eof,       // the peer closed its sending side
  TimedOut,  // nothing moved within the time-out
  PeerGone,  // the watched peer closed or reset its connection
  Stopped,   // the host stops, or the wait was interrupted
  Failed,    // a socket error; iErrno says which
};

struct IoResult {
  IoStatus status = IoStatus::Ok;
  size_t cb = 0;
  int iErrno = 0;
};

// Writes all cb bytes to a non-blocking socket; the time-out bounds each wait for
// the peer to take more.
IoResult WriteAll(int fd, const char* p, size_t cb, uint32_t dwTimeoutMs);

// Whether a connected socket is quiet: open, nothing to read, no end or error
// pending. A connection that is not quiet must not carry another request.
bool IsQuiet(int fd);
