/*
 * Tests a URL against one exception pattern by trimming the URL first and then searching it
 * without regard to case.
 */
#include "filter/exceptions/uri_exception_match.h"

#include <string>

#include "filter/core/server_access.h"

bool URIExceptionMatches(std::string_view url, std::string_view pattern) {
  if (pattern.empty()) return false;
  // Without a '#', find returns npos and substr keeps the whole URL.
  url = url.substr(0, url.find('#'));
  if (pattern.find('?') == std::string_view::npos) url = url.substr(0, url.find('?'));
  const std::string text(pattern);
  return FindNoCase(url.data(), text.c_str(), url.size()) >= 0;
}
