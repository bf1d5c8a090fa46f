// Hop-by-hop header fields: they describe one connection, so a proxy removes them
// before it forwards a message and puts in its own.
#pragma once

#include <string_view>
#include <vector>

#include "host/common/header_fields.h"

// The field names that the Connection fields list (views into their values), but for
// Content-Length, which frames the message and is never dropped.
std::vector<std::string_view> ConnectionTokens(const HeaderFields& fields);

// Whether a field of that name is hop-by-hop: Connection, Keep-Alive, Proxy-Connection,
// Transfer-Encoding, TE, Trailer, Upgrade, or one of the names the Connection fields
// list (connectionTokens).
bool IsHopByHop(std::string_view name, const std::vector<std::string_view>& connectionTokens);

// Removes every hop-by-hop field.
void RemoveHopByHopFields(HeaderFields& fields);
