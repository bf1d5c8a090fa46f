#include "host/proxy/origin_request_head.h"

#include "host/common/hop_by_hop.h"

std::string BuildOriginRequestHead(const RequestHead& head, const TargetUri& uri,
                                   BodyFraming framing) {
  // The fields that go on, in their order, read where they stand.
  const std::vector<std::string_view> tokens = ConnectionTokens(head.fields);
  auto goesOn = [&](const HeaderField& field) {
    return !IsHopByHop(field.szName, tokens) && !EqualsNoCase(field.szName, "Host") &&
           !EqualsNoCase(field.szName, "Expect") &&
           !EqualsNoCase(field.szName, "Proxy-Authorization") &&
           !(framing == BodyFraming::Chunked && EqualsNoCase(field.szName, "Content-Length"));
  };
  std::string out;
  out.reserve(head.szMethod.size() + uri.szPathAndQuery.size() + uri.szAuthority.size() + 64 +
              FieldsSize(head.fields));
  out += head.szMethod;
  out += ' ';
  out += uri.szPathAndQuery;
  out += " HTTP/1.1\r\nHost: ";
  out += uri.szAuthority;
  out += "\r\n";
  for (const HeaderField& field : head.fields) {
    if (goesOn(field)) AppendField(out, field);
  }
  if (framing == BodyFraming::Chunked) out += "Transfer-Encoding: chunked\r\n";
  out += "\r\n";
  return out;
}

bool ClientWantsKeepAlive(const RequestHead& head) {
  bool bClose = false;
  bool bKeep = false;
  for (const HeaderField& field : head.fields) {
    if (!EqualsNoCase(field.szName, "Connection") &&
        !EqualsNoCase(field.szName, "Proxy-Connection"))
      continue;
    bClose = bClose || HasToken(field.szValue, "close");
    bKeep = bKeep || HasToken(field.szValue, "keep-alive");
  }
  if (bClose) return false;
  return head.iVersion >= 11 || bKeep;
}
