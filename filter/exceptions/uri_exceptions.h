// The URI exception list: URLs containing one of its patterns bypass the filter.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// One pattern of the exception file.
struct CURIEXCEPTION {
  int32_t iLine = 0;      // line number in the file, skipped lines counted
  std::string szPattern;  // the line without its last character
};

// Empties (clear = 1) and refills the list from URIexceptionFilename. Returns 1.
int ReLoadURIs(int clear);
// Empties the list (shutdown).
void ClearURIExceptions();
// Number of patterns in the list.
int URIExceptionCount();
// Walks the patterns in file order under the list's lock until visit returns true;
// true when it did.
bool WalkURIExceptions(const std::function<bool(const CURIEXCEPTION&)>& visit);
