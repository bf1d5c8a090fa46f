// Opening files by a fixed name in folders others may write to, without following
// a symbolic link in the last path component.
#pragma once

#include <cstdio>

#include "platform/export.h"

// fopen with a C mode ("r", "w", "a", "r+", optionally with "b" or "t"); refuses a
// symbolic link. Text mode on Linux is binary mode; readers that need CR LF read as
// LF convert themselves (see ReadTextFileNoFollow).
PLATFORM_API FILE* FopenNoFollow(const char* path, const char* mode);
