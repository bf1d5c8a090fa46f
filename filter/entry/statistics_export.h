// TorvaneGetStatistics: the filter's counters and the state of its engine, cache and
// response buffers, read together for the host.
#pragma once

#include <cstdint>

#include "platform/torvane_extensions.h"

// Failed engine loads in a row from which the filter reports itself unhealthy: the engine
// in use (if any) scans on with signatures that no longer come up to date.
inline constexpr uint32_t kFailedLoadsUnhealthy = 3;

BOOL FillStatistics(TORVANE_STATISTICS* pStatistics);
