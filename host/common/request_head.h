// A client's request line and header, and how a filter reads and changes them during
// SF_NOTIFY_PREPROC_HEADERS.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/common/header_fields.h"

struct RequestHead {
  std::string szMethod;
  std::string szTarget;  // as the client sent it
  int iVersion = 11;     // 10 or 11
  HeaderFields fields;
};

// The filter's view: "method", "url", "version", or a field name with or without
// its colon. No value for a field the request does not have.
std::optional<std::string> GetHeaderForFilter(const RequestHead& head, std::string_view name);
// Replaces (an empty value removes) or appends a field; "method" and "url" change
// the request line. False for a name that cannot be set.
bool SetHeaderForFilter(RequestHead& head, std::string_view name, std::string_view value);
bool AddHeaderForFilter(RequestHead& head, std::string_view name, std::string_view value);
