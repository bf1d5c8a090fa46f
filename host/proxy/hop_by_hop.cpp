#include "host/proxy/hop_by_hop.h"

#include <string>
#include <vector>

void RemoveHopByHopFields(HeaderFields& fields) {
  std::vector<std::string> named;
  for (const HeaderField& field : fields) {
    if (!EqualsNoCase(field.szName, "Connection")) continue;
    for (std::string_view token : ListTokens(field.szValue)) {
      // The length frames the message the proxy forwards: without it the body would be
      // read as the next message.
      if (!EqualsNoCase(token, "Content-Length")) named.emplace_back(token);
    }
  }
  for (const std::string& name : named) RemoveFields(fields, name);
  for (const char* szName : {"Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding",
                             "TE", "Trailer", "Upgrade"})
    RemoveFields(fields, szName);
}
