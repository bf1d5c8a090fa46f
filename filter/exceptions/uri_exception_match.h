// Whether a URI exception pattern exempts a URL.
#pragma once

#include <string_view>

// The pattern (any letter case) occurs in the URL without its fragment, and without its
// query too unless the pattern itself holds a "?": text a client puts into a query or
// a fragment, which name no other resource, exempts nothing. A pattern that begins with
// "http://" or "https://" (any letter case) matches only at the start of the URL.
bool URIExceptionMatches(std::string_view url, std::string_view pattern);
