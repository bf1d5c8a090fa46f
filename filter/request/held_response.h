// Sending a held response to the client: straight from the buffer while it holds the
// whole response, otherwise the buffer with WriteClient and then the body beyond memory
// from the file that holds it, in pieces read into the buffer. A host could send those
// from the file itself (sendfile); through the filter interface they go as WriteClient.
#pragma once

#include <cstdint>

#include "filter/core/raw_data.h"
#include "platform/isapi.h"

// Hands every held byte to the server, then rest (the chunk's bytes held nowhere), but
// those that the host's trickle sent (stopped here first). While the buffer holds them
// all, they are the notification's data (no copy); otherwise the buffer and the file go
// out with WriteClient, and the notification's data is rest. False
// when WriteClient failed (the client is gone, the host's last error stays) or the file
// could not be read (logged): the notification's data is then empty.
bool ReleaseHeldData(RawData* pRawData, HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* pRaw,
                     const char* stage, ChunkRest rest = {});

// Writes the held response's bytes from offset from up to to with WriteClient: those in
// the buffer, then those in the file (the buffer's bytes are overwritten then). False as
// for ReleaseHeldData.
bool WriteHeldBytes(HTTP_FILTER_CONTEXT* pfc, RawData* pRawData, uint64_t from, uint64_t to,
                    const char* stage);
