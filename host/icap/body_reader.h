// Reads an ICAP message's encapsulated body from its connection: the chunked
// coding removed, the preview told apart from the rest, every wait bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/icap/chunked_body.h"
#include "host/icap/icap_stream.h"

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

  BodyReader(IcapStream& stream, uint32_t dwTimeoutMs, int stopFd, uint64_t cbMaxPreview)
      : stream_(stream), dwTimeoutMs_(dwTimeoutMs), stopFd_(stopFd), cbMaxPreview_(cbMaxPreview) {}

  // A new message: bBody false for none (null-body), bPreview for a body that
  // starts as a preview.
  void Start(bool bBody, bool bPreview);

  // Appends up to cbMax bytes of content to out. Waits for the client only while
  // nothing was appended; Ok also when the state changed instead (PreviewEnded,
  // Ended) and nothing was appended.
  Status Read(std::string& out, size_t cbMax);
  // After PreviewEnded, once 100 Continue has gone out: the rest of the body.
  void Continue();
  // Reads and drops the body to its end, or to the end of the preview.
  Status Skip();

  State state() const { return state_; }
  // Whether the body came whole as the preview (ieof).
  bool EndedInPreview() const { return bEndedInPreview_; }
  const std::string& ErrorText() const { return szError_; }

 private:
  IcapStream& stream_;
  uint32_t dwTimeoutMs_;
  int stopFd_;
  uint64_t cbMaxPreview_;
  ChunkedBody chunks_;
  State state_ = State::Ended;
  bool bEndedInPreview_ = false;
  std::string szError_;
};
