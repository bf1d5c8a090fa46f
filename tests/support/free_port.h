// A loopback TCP port for a server a test starts.
#pragma once

#include <cstdint>

// A port of 127.0.0.1 that was free a moment ago (another process may take it before the
// server binds it).
uint16_t FreeLoopbackPort();
