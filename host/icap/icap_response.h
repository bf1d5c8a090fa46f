// What the service sends: ICAP response heads, the chunked framing of the bodies
// it returns, and the dates in its fields.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "host/proxy/header_fields.h"

// The reason phrase of an ICAP status code.
const char* IcapReasonPhrase(unsigned uStatus);

struct IcapResponseHead {
  unsigned uStatus = 200;
  std::string szIsTag;         // without quotes; empty for none (100 Continue)
  std::string szEncapsulated;  // empty for none
  HeaderFields fields;         // further fields, after ISTag
  bool bClose = false;         // "Connection: close": the connection ends after it
};

// "ICAP/1.0 <status> <reason>", Date, Server, ISTag, the fields, Connection when
// closing, Encapsulated, and the empty line.
std::string BuildIcapResponseHead(const IcapResponseHead& head);

// 100 Continue, which asks the client for the rest of a previewed body.
inline constexpr std::string_view kIcapContinue = "ICAP/1.0 100 Continue\r\n\r\n";

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(time_t when);
