#include "host/proxy/message_parser.h"

#include <cstdio>

template class MessageParser<true>;
template class MessageParser<false>;

void AppendChunk(std::string& out, std::string_view piece) {
  char szSize[24];
  int cb = snprintf(szSize, sizeof szSize, "%zx\r\n", piece.size());
  out.append(szSize, static_cast<size_t>(cb));
  out += piece;
  out += "\r\n";
}
