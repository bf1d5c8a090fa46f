// A client's request as it goes to its origin server, and what it says about the
// client's connection.
#pragma once

#include <string>

#include "host/common/request_head.h"
#include "host/proxy/target_uri.h"

enum class BodyFraming { None, Length, Chunked };

// The request for the origin: HTTP/1.1 (its connection persists), origin-form
// target, Host from the URI, no hop-by-hop fields and no Expect.
std::string BuildOriginRequestHead(const RequestHead& head, const TargetUri& uri,
                                   BodyFraming framing);

// Whether the client wants its connection kept after this request.
bool ClientWantsKeepAlive(const RequestHead& head);
