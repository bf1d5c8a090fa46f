// Unique temporary file names (GetTempFileName).
#pragma once

#include <string>

#include "platform/export.h"

// Creates an empty file with mode 0600 and a unique name "<folder><prefix>XXXXXX.tmp"
// in folder (which ends in "/"), and returns its path; empty on failure (the last
// error is set).
PLATFORM_API std::string MakeTempFile(const std::string& folder, const std::string& prefix);
