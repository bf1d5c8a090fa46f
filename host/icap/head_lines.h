// The head of a message, ICAP's own or an HTTP head carried inside an ICAP
// message: where it ends, its start line and its header fields.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "host/common/header_fields.h"

// The length of the head at the start of data, up to and including the empty
// line that ends it (lines end in CRLF or a bare LF); npos while it is incomplete.
size_t FindHeadEnd(std::string_view data);

// Splits a complete head into its start line and its fields, values without the
// blanks around them. False, with the reason, for a line that is not a field
// ("name: value" with a token for a name), a folded line, or control characters.
bool SplitHead(std::string_view head, std::string& szStartLine, HeaderFields& fields,
               std::string& szError);
