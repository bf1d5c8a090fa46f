// How a request's body is framed, checked before anything is forwarded: a body
// whose end the proxy could read differently from the origin must never reach it.
#pragma once

#include <string>

#include "host/common/request_head.h"

struct FramingVerdict {
  unsigned uStatus = 0;  // 0: fine; else 400 or 501
  std::string szReason;
};

// Transfer-Encoding: only in HTTP/1.1, known codings only (else 501), chunked
// last (else 400), and no other coding with it (501). Content-Length: values that
// all agree are collapsed into one field; values that differ are a 400.
FramingVerdict CheckRequestFraming(RequestHead& head);
