#include "host/proxy/response_head.h"

#include "host/common/hop_by_hop.h"
#include "host/proxy/error_pages.h"

std::string BuildClientResponseHead(ResponseHeadInput input) {
  RemoveHopByHopFields(input.fields);
  // A length must not stand beside chunked framing, nor describe a body whose chunks were taken
  // off.
  if (input.bDechunked || input.bChunkedOut) RemoveFields(input.fields, "Content-Length");
  std::string head;
  head.reserve(input.reason.size() + input.extraFields.size() + 96 + FieldsSize(input.fields));
  head += "HTTP/1.1 ";
  head += std::to_string(input.uStatus);
  head += ' ';
  head += input.reason.empty() ? std::string_view(ReasonPhrase(input.uStatus)) : input.reason;
  head += "\r\n";
  AppendFields(head, input.fields);
  head += input.extraFields;
  if (input.bChunkedOut) head += "Transfer-Encoding: chunked\r\n";
  head += input.bKeepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  return head;
}
