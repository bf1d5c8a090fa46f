// Opening files by a fixed name in folders others may write to, without following
// a symbolic link in the last path component.
#pragma once

#include <sys/types.h>

#include <cstdio>

#include "platform/export.h"
#include "platform/unique_fd.h"

// fopen with a C mode ("r", "w", "a", "r+", optionally with "b" or "t"); refuses a
// symbolic link. Text mode on Linux is binary mode; readers that need CR LF read as
// LF convert themselves (see ReadTextFileNoFollow).
PLATFORM_API FILE* FopenNoFollow(const char* path, const char* mode);

// Opens only a regular file, never through a symbolic link in the last component and
// without waiting in open(): a FIFO at the path would hold the caller there until someone
// opened its other end (and then hand it their bytes, or take ours), a device would be
// read or written. flags as open(2) takes them (the access mode, O_APPEND, O_CREAT, ...);
// O_NOFOLLOW, O_NONBLOCK, O_NOCTTY and O_CLOEXEC are added, and O_NONBLOCK is cleared again
// once the file is known to be regular. mode is that of a file it creates. Anything but a
// regular file gives an invalid descriptor and the last error (errno: ELOOP for a link,
// EINVAL for another kind of file, or what open(2) said).
PLATFORM_API platform::UniqueFd OpenRegularNoFollow(const char* path, int flags, mode_t mode);
// The same as a stream, with FopenNoFollow's modes; a created file gets mode 0644.
PLATFORM_API FILE* FopenRegularNoFollow(const char* path, const char* mode);
