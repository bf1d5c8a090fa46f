// Local host name lookup.
#pragma once

#include <cstddef>

#include "platform/export.h"

// The local host name into buffer (capacity bytes, NUL-terminated); false on failure.
PLATFORM_API bool GetLocalHostName(char* buffer, size_t capacity);
// The official (canonical) name of a host name; false when the lookup fails or
// yields no canonical name.
PLATFORM_API bool LookupCanonicalName(const char* hostName, char* buffer, size_t capacity);
