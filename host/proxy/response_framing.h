// How the response a client gets is framed, chosen at the origin's response head: as
// it goes (its Content-Length, an error page, a tunnel), chunked by the host (no
// length, no filter looks at the body), framed after the head the filters pass out
// (no length, filters take the body: ChunkedOutput), or ended by closing (an HTTP/1.0
// client of a body without a length). Every piece goes out through it, and at the end
// of the request it says what still goes out and whether the connection can stay: the
// one place where the end of a response body is decided.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/net/socket_io.h"
#include "host/proxy/chunked_output.h"

class ResponseFraming {
 public:
  // A new request: bytes go as they are until a response head says otherwise.
  void Reset();
  // The origin's response head: whether its body has no length (chunked, or ended by
  // the origin's close), whether the client takes chunks (HTTP/1.1), whether filters
  // look at the body. False when only closing can end it.
  bool ForResponse(bool bNoLength, bool bClientTakesChunks, bool bRawFilters);
  // The bytes a complete, unaltered response amounts to, when it goes as it is.
  void Expect(uint64_t cb) { cbExpected_ = cb; }
  // The host chunks the body.
  bool HostChunked() const { return mode_ == Mode::HostChunked; }
  // What the filters pass out is framed after the head they pass out.
  bool Filtered() const { return mode_ == Mode::Filtered; }

  // The head with the body bytes that came with it, for one write: a body the host
  // chunks gets its first chunk's size line appended to head, and with bLast the last
  // chunk after it.
  OutBytes WithHead(std::string& head, std::string_view body, bool bLast);
  // A piece of the body the host chunks, as one chunk; with bLast the last chunk too.
  OutBytes Chunk(std::string_view piece, bool bLast);
  // The body the host chunks has ended: its last chunk, unless it went already.
  std::string_view BodyEnded();
  // A piece of what the filters let through or write (views valid until the next call).
  OutBytes FilterOutput(std::string_view piece);

  struct Ending {
    OutBytes out;        // what still goes to the client
    bool bEnds = false;  // the response ends by its framing once out has gone
  };
  // The end of the request. bWhole: the response ended as it should (the origin's came
  // whole, or a filter finished it); bClean: no filter failed and no write failed;
  // cbSent: the bytes that reached the client.
  Ending End(bool bWhole, bool bClean, uint64_t cbSent);
  // Gives back the room of held bytes (the connection is idle).
  void Release() { filtered_.Release(); }

 private:
  enum class Mode { AsIs, HostChunked, Filtered, Close };

  Mode mode_ = Mode::AsIs;
  ChunkedOutput filtered_;  // the framing of the filters' output in Mode::Filtered
  uint64_t cbExpected_ = 0;
  bool bLastChunkSent_ = false;
  std::string sizeLine_;
};
