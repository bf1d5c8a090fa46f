// The process-wide debug-output channel. Silent by default; the environment
// variable TORVANE_DEBUG_OUTPUT=stderr or =syslog routes it, and tests capture it.
#pragma once

#include <functional>
#include <string_view>

#include "platform/export.h"

PLATFORM_API void OutputDebugString(const char* text);

// Installs a capture that receives every text sent to the channel (in addition to
// the routing by environment); an empty function removes it.
PLATFORM_API void SetDebugOutputCapture(std::function<void(std::string_view)> capture);
