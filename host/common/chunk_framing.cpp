#include "host/common/chunk_framing.h"

#include <cstdio>

void AppendChunkSize(std::string& out, size_t cb) {
  char szSize[24];
  int cbLine = snprintf(szSize, sizeof szSize, "%zx\r\n", cb);
  out.append(szSize, static_cast<size_t>(cbLine));
}

void AppendChunk(std::string& out, std::string_view piece) {
  if (piece.empty()) return;
  AppendChunkSize(out, piece.size());
  out += piece;
  out += "\r\n";
}
