#include "host/common/hop_by_hop.h"

#include <algorithm>
#include <string>

std::vector<std::string_view> ConnectionTokens(const HeaderFields& fields) {
  std::vector<std::string_view> tokens;
  for (const HeaderField& field : fields) {
    if (!EqualsNoCase(field.szName, "Connection")) continue;
    for (std::string_view token : ListTokens(field.szValue)) {
      // The length frames the message the proxy forwards: without it the body would be
      // read as the next message.
      if (!EqualsNoCase(token, "Content-Length")) tokens.push_back(token);
    }
  }
  return tokens;
}

bool IsHopByHop(std::string_view name, const std::vector<std::string_view>& connectionTokens) {
  static constexpr std::string_view kNames[] = {
      "Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding",
      "TE",         "Trailer",    "Upgrade"};
  for (std::string_view hopByHop : kNames) {
    if (EqualsNoCase(name, hopByHop)) return true;
  }
  return std::any_of(connectionTokens.begin(), connectionTokens.end(),
                     [&](std::string_view token) { return EqualsNoCase(name, token); });
}

void RemoveHopByHopFields(HeaderFields& fields) {
  // Copies: the views would point into the fields being removed.
  std::vector<std::string> named;
  for (std::string_view token : ConnectionTokens(fields)) named.emplace_back(token);
  const std::vector<std::string_view> tokens(named.begin(), named.end());
  std::erase_if(fields, [&](const HeaderField& field) { return IsHopByHop(field.szName, tokens); });
}
