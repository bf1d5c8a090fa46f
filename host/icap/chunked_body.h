// The chunked coding of an ICAP message body, decoded step by step as its bytes
// arrive: chunk-size [; extensions] CRLF data CRLF ..., then a last chunk of size 0
// whose extensions may hold "ieof" (a preview that is the whole body), optional
// trailer fields, and an empty line. Lines may also end in a bare LF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class ChunkedBody {
 public:
  enum class Event {
    NeedMore,  // the bytes end inside framing: call again with more
    Data,      // data holds body content
    End,       // the last chunk and the trailer have been read
    Error,     // the bytes are no chunked body; ErrorText() says why
  };
  struct Step {
    Event event = Event::NeedMore;
    size_t cbUsed = 0;      // bytes of the input taken, framing included
    std::string_view data;  // with Event::Data: content within the input
  };

  // Decodes from the start of in, which holds the bytes not taken before; a Data
  // step holds at most cbMaxData bytes.
  Step Next(std::string_view in, size_t cbMaxData = SIZE_MAX);

  // After End: whether the last chunk carried the ieof extension.
  bool Ieof() const { return bIeof_; }
  const std::string& ErrorText() const { return szError_; }
  uint64_t ContentBytes() const { return cbContent_; }

  // Starts a new chunked body (the rest of a message after its preview).
  void Restart();

 private:
  enum class State { Size, Data, DataEnd, Trailer, Done, Failed };
  Step Fail(std::string szWhy);
  bool ParseSizeLine(std::string_view line);

  State state_ = State::Size;
  uint64_t cbChunkLeft_ = 0;
  uint64_t cbContent_ = 0;
  size_t cbTrailer_ = 0;
  bool bIeof_ = false;
  std::string szError_;
};
