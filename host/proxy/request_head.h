// A client's request line and header: how they go to the origin, and how a filter
// reads and changes them during SF_NOTIFY_PREPROC_HEADERS.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/proxy/header_fields.h"
#include "host/proxy/target_uri.h"

struct RequestHead {
  std::string szMethod;
  std::string szTarget;  // as the client sent it
  int iVersion = 11;     // 10 or 11
  HeaderFields fields;
};

enum class BodyFraming { None, Length, Chunked };

// The request for the origin: HTTP/1.1 (its connection persists), origin-form
// target, Host from the URI, no hop-by-hop fields and no Expect.
std::string BuildOriginRequestHead(const RequestHead& head, const TargetUri& uri,
                                   BodyFraming framing);

// Whether the client wants its connection kept after this request.
bool ClientWantsKeepAlive(const RequestHead& head);

// The filter's view: "method", "url", "version", or a field name with or without
// its colon. No value for a field the request does not have.
std::optional<std::string> GetHeaderForFilter(const RequestHead& head, std::string_view name);
// Replaces (an empty value removes) or appends a field; "method" and "url" change
// the request line. False for a name that cannot be set.
bool SetHeaderForFilter(RequestHead& head, std::string_view name, std::string_view value);
bool AddHeaderForFilter(RequestHead& head, std::string_view name, std::string_view value);
