// The client's framing of a response that reaches it through raw-data filters with
// no length of its own (de-chunked, or ended by the origin's close). The host cannot
// tell where the filters' output ends but by the end of the request, so it reads the
// head they pass out: when that head has no Content-Length or Transfer-Encoding
// either, the host adds chunked coding and frames every piece that follows, and the
// connection can stay; any other head goes out as it is, and closing ends it.
#pragma once

#include <string>
#include <string_view>

#include "host/common/chunk_framing.h"
#include "host/net/socket_io.h"

// Whether a response head (through its empty line) may have chunked coding added:
// an HTTP/1.1 status line with a status that allows a body, no field that frames
// the body, and every line plainly well-formed (so that no client reads a field
// there that this check did not see).
bool MayAddChunkedCoding(std::string_view head);

class ChunkedOutput {
 public:
  // A new request: bytes pass as they are.
  void Reset();
  // The response handed to the filters has no length, and its client takes chunks.
  void Arm();
  // Armed for the current request, whatever its output's head turns out to be.
  bool Armed() const { return mode_ != Mode::Off; }
  // The output goes out chunked: it needs kLastChunk once it is complete.
  bool Chunked() const { return mode_ == Mode::Chunked; }

  // What goes to the client for this piece of the filters' output: views of piece
  // and of this object, valid until the next call. Bytes of a head not yet ended
  // are held back.
  OutBytes Frame(std::string_view piece);
  // The output's end: held bytes of a head that never ended, to go as they are.
  std::string_view Flush();
  // Gives back the room of held bytes (the connection is idle).
  void Release();

 private:
  enum class Mode { Off, Head, Chunked, AsIs };
  // The head ended at cbHead bytes of data: the bytes to send for data.
  OutBytes DecideHead(std::string_view data, size_t cbHead);

  Mode mode_ = Mode::Off;
  std::string held_;    // the head's bytes while it has not ended
  std::string prefix_;  // what goes before a piece: the head rewritten, a chunk-size line
};
