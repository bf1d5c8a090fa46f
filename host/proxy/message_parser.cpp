#include "host/proxy/message_parser.h"

#include <cstdio>

template class MessageParser<true>;
template class MessageParser<false>;

void AppendChunkSize(std::string& out, size_t cb) {
  char szSize[24];
  int cbLine = snprintf(szSize, sizeof szSize, "%zx\r\n", cb);
  out.append(szSize, static_cast<size_t>(cbLine));
}

void AppendChunk(std::string& out, std::string_view piece) {
  AppendChunkSize(out, piece.size());
  out += piece;
  out += "\r\n";
}
