// What a wait on a stream ended with, the bytes of one write, and the socket
// operations beneath a plain stream that need no event loop: a write tried at once,
// and a check for bytes nobody asked for.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

// Bytes that go out in one write, in up to three pieces (a head, a body and what ends
// it), so that none of them needs copying next to the others first.
struct OutBytes {
  std::array<std::string_view, 3> parts;
  OutBytes(std::string_view a = {}, std::string_view b = {}, std::string_view c = {})
      : parts{a, b, c} {}
  OutBytes(const std::string& a) : parts{a, {}, {}} {}
  OutBytes(const char* a) : parts{a, {}, {}} {}
  size_t Size() const { return parts[0].size() + parts[1].size() + parts[2].size(); }
  // What is left after the first cb bytes.
  OutBytes After(size_t cb) const;
};

// Writes what the socket takes of data at once, without waiting: the bytes written,
// and in *pErrno the error that stopped it (EAGAIN when the socket took no more).
size_t WriteWithoutWaiting(int fd, const OutBytes& data, int* pErrno);

// Whether a connected socket is quiet: open, nothing to read, no end or error
// pending. A connection that is not quiet must not carry another request.
bool IsQuiet(int fd);
