// The status line and header of an origin's response as the client gets them.
#pragma once

#include <string>
#include <string_view>

#include "host/common/header_fields.h"

struct ResponseHeadInput {
  unsigned uStatus = 0;
  std::string_view reason;
  HeaderFields fields;           // as the origin sent them
  bool bDechunked = false;       // the body arrived chunked and goes out as plain content
  bool bChunkedOut = false;      // the body goes out chunked
  bool bKeepAlive = false;       // the host keeps the client connection after it
  std::string_view extraFields;  // complete "Name: value\r\n" lines added by filters
};

// "HTTP/1.1 code reason", the end-to-end fields (a de-chunked body loses its
// Content-Length), the filters' fields, the host's own Transfer-Encoding when the
// body goes out chunked, and its own Connection field.
std::string BuildClientResponseHead(ResponseHeadInput input);
