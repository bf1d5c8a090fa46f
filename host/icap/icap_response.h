// What the service sends: ICAP response heads and the reason phrases of their
// status codes.
#pragma once

#include <string>
#include <string_view>

#include "host/common/header_fields.h"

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
