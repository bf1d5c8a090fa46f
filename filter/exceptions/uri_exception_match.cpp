#include "filter/exceptions/uri_exception_match.h"

#include <cctype>
#include <string>

#include "filter/core/server_access.h"

namespace {

// Whether text begins with prefix, compared byte by byte without regard to letter case.
bool BeginsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool URIExceptionMatches(std::string_view url, std::string_view pattern) {
  if (pattern.empty()) return false;
  url = url.substr(0, url.find('#'));
  if (pattern.find('?') == std::string_view::npos) url = url.substr(0, url.find('?'));
  // A pattern that names a scheme names where the URL begins: anywhere else in it, the
  // text is the client's or the origin's choice ("http://evil/x/http://trusted/...").
  if (BeginsWithNoCase(pattern, "http://") || BeginsWithNoCase(pattern, "https://")) {
    return BeginsWithNoCase(url, pattern);
  }
  const std::string text(pattern);
  return FindNoCase(url.data(), text.c_str(), url.size()) >= 0;
}
