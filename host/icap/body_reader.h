// Reads an ICAP message's encapsulated body from its connection: the chunked coding
// removed, the preview told apart from the rest, every wait bounded.
#pragma once

// clang-format off
#include "host/net/task.h"  // first: it brings Asio's awaitable
// clang-format on
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/icap/chunked_body.h"
#include "host/net/input_buffer.h"
#include "host/net/stream.h"
#include "host/net/timed_io.h"

class BodyReader {
 public:
  enum class State {
    Preview,       // reading the preview
    PreviewEnded,  // the preview ended without ieof: the rest comes after 100 Continue
    Rest,          // reading the body (after 100 Continue, or without a preview)
    Ended,         // the whole body has been read (or there is none)
  };
  enum class Status {
    Ok,
    Malformed,  // the bytes are no chunked body, or the preview is too large
    CutOff,     // the connection ended inside the body
    TimedOut,   // the client sent nothing within the time-out
    Stopped,    // the service stops
    Failed,     // the connection failed
  };

  // in: the bytes read from stream and not yet taken.
  BodyReader(Stream& stream, InputBuffer& in, TimedIo& io, uint32_t dwTimeoutMs,
             uint64_t cbMaxPreview)
      : stream_(stream), in_(in), io_(io), dwTimeoutMs_(dwTimeoutMs), cbMaxPreview_(cbMaxPreview) {}

  // A new message: bBody false for none (null-body), bPreview for a body that
  // starts as a preview.
  void Start(bool bBody, bool bPreview);

  // Appends up to cbMax bytes of content to out. Waits for the client only while
  // nothing was appended; Ok also when the state changed instead (PreviewEnded,
  // Ended) and nothing was appended.
  Task<Status> Read(std::string& out, size_t cbMax);
  // After PreviewEnded, once 100 Continue has gone out: the rest of the body.
  void Continue();
  // Reads and drops the body to its end, or to the end of the preview.
  Task<Status> Skip();

  State state() const { return state_; }
  // Whether the body came whole as the preview (ieof).
  bool EndedInPreview() const { return bEndedInPreview_; }
  const std::string& ErrorText() const { return szError_; }

 private:
  Stream& stream_;
  InputBuffer& in_;
  TimedIo& io_;
  uint32_t dwTimeoutMs_;
  uint64_t cbMaxPreview_;
  ChunkedBody chunks_;
  State state_ = State::Ended;
  bool bEndedInPreview_ = false;
  std::string szError_;
};
