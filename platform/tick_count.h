// A monotonic 32-bit millisecond tick count that wraps as GetTickCount does.
#pragma once

#include <cstdint>

#include "platform/export.h"

PLATFORM_API uint32_t GetTickCount();
