// The hosts whose CONNECT is tunnelled blind instead of intercepted (hosts that pin
// their certificates): one pattern a line, a host name ("example.com"), every name
// under a domain ("*.example.com", or ".example.com" for the domain and every name
// under it), or an IP address. Case does not matter; '#' starts a comment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class TlsBypassList {
 public:
  // The patterns of a file's text; false with the line and reason in szError.
  bool Parse(std::string_view text, std::string& szError);
  bool Matches(std::string_view host) const;
  size_t Size() const { return exact_.size() + suffixes_.size(); }

 private:
  std::vector<std::string> exact_;     // lower case
  std::vector<std::string> suffixes_;  // ".example.com": names under it
};
