// TorvaneCheckConfiguration: the settings as the filter's start would read them, and what
// is wrong with them and with the folders and files they name.
#pragma once

#include <cstdint>

#include "platform/torvane_extensions.h"

// Reports each effective value, then each problem, through report; returns the number of
// problems, or -1 (ERROR_INVALID_PARAMETER) without report. Starts nothing, logs nothing.
int32_t CheckConfiguration(PFN_TorvaneCheckReport report, void* context);
