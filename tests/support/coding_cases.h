// The content codings the filter's tests send, alone and stacked, over an infected and a
// clean content, with what the scan is to make of each.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct CodingCase {
  const char* name;
  const char* field;                                    // the Content-Encoding value
  std::function<std::string(const std::string&)> body;  // the body for a content
  bool found;                                           // the infected content is found
  const char* reason;  // why a scan of the clean content fails, "" when it does not
};

// Executables of some 30 KB, the infected one with the test string at its start.
std::string InfectedCodingContent();
std::string CleanCodingContent();

// Each coding alone, stacked, in mixed letter case, unknown, five deep, and bodies that do
// not decode to their end or decode past the engine's file-size limit.
std::vector<CodingCase> CodingCases();
