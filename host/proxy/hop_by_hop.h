// Hop-by-hop header fields: they describe one connection, so a proxy removes them
// before it forwards a message and puts in its own.
#pragma once

#include "host/proxy/header_fields.h"

// Removes Connection, Keep-Alive, Proxy-Connection, Transfer-Encoding, TE, Trailer,
// Upgrade and every field that a Connection field names, but for Content-Length.
void RemoveHopByHopFields(HeaderFields& fields);
