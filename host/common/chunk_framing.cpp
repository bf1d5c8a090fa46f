/*
 * Writes the size line's hex digits backwards from the buffer's end, lowest first.
 */
#include "host/common/chunk_framing.h"

void AppendChunkSize(std::string& out, size_t cb) {
  char szSize[24];
  char* p = szSize + sizeof szSize;
  *--p = '\n';
  *--p = '\r';
  // Testing last gives 0 its digit; 26 gives "1a".
  do {
    *--p = "0123456789abcdef"[cb & 0xf];
    cb >>= 4;
  } while (cb != 0);
  out.append(p, static_cast<size_t>(szSize + sizeof szSize - p));
}

void AppendChunk(std::string& out, std::string_view piece) {
  if (piece.empty()) return;
  AppendChunkSize(out, piece.size());
  out += piece;
  out += "\r\n";
}
