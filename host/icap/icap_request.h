// An ICAP/1.0 request head: the request line, the fields, and what the
// Encapsulated, Preview and Allow fields say about the message that follows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/common/header_fields.h"

enum class IcapMethod { Options, Reqmod, Respmod, Other };

struct IcapRequestHead {
  std::string szMethod;
  IcapMethod method = IcapMethod::Other;
  std::string szUri;          // as sent: icap://host[:port]/service[?query]
  std::string szServicePath;  // "/service", without the query
  HeaderFields fields;
};

// Parses a complete head (FindHeadEnd). 0 on success; otherwise the ICAP status
// to answer with (400, or 505 for another protocol version) and the reason.
unsigned ParseIcapRequestHead(std::string_view head, IcapRequestHead& out, std::string& szError);

// What an Encapsulated field describes: where each encapsulated HTTP head starts
// and which body follows them. The offsets count from the first byte after the
// ICAP head; the body's offset is the length of all heads together.
enum class BodyKind { None, Request, Response, Options };  // null-body, req-, res-, opt-body

struct Encapsulated {
  std::optional<size_t> reqHdr;
  std::optional<size_t> resHdr;
  BodyKind body = BodyKind::None;
  size_t bodyOffset = 0;
};

// Parses the field's value for the request's method: the sections each method
// allows, in their order, starting at 0, each head at least one byte long, one body
// entry last. False with the reason otherwise.
bool ParseEncapsulated(std::string_view value, IcapMethod method, Encapsulated& out,
                       std::string& szError);

// The Preview field: nothing when absent, false for a value that is no size.
bool ReadPreview(const HeaderFields& fields, std::optional<uint64_t>& preview,
                 std::string& szError);

// Whether the client lets the service answer 204 outside a preview (Allow: 204).
bool Allows204(const HeaderFields& fields);
