// The HTTP heads an ICAP message carries: the client's request and the origin's
// response as the ICAP client hands them over, and as the service hands them back.
#pragma once

#include <string>
#include <string_view>

#include "host/common/header_fields.h"
#include "host/common/request_head.h"

struct ResponseHead {
  int iVersion = 11;  // 10 or 11
  unsigned uStatus = 0;
  std::string szReason;
  HeaderFields fields;
};

// Parse a complete head ("METHOD target HTTP/1.x", "HTTP/1.x code reason"). False
// with the reason otherwise.
bool ParseHttpRequestHead(std::string_view head, RequestHead& out, std::string& szError);
bool ParseHttpResponseHead(std::string_view head, ResponseHead& out, std::string& szError);

// The head as bytes; extraFields: complete "Name: value\r\n" lines put before the
// empty line.
std::string FormatRequestHead(const RequestHead& head);
std::string FormatResponseHead(const ResponseHead& head, std::string_view extraFields = {});

// The absolute URI of the request as a proxy's client sends it: the target itself
// when it is absolute (or a CONNECT authority), otherwise "http://" + Host + target.
std::string AbsoluteTarget(const RequestHead& head);

// Whether the request came to the ICAP client over TLS: its absolute URI is https
// (what Squid's ssl-bump hands on for a request inside a bumped connection).
bool IsSecureRequest(std::string_view absoluteUri);
