// The thread's last error, one thread-local value for the whole process, and the
// system message text of each code.
#pragma once

#include <cstdint>
#include <string>

#include "platform/export.h"

constexpr uint32_t ERROR_SUCCESS = 0;
constexpr uint32_t ERROR_INVALID_FUNCTION = 1;
constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
constexpr uint32_t ERROR_ACCESS_DENIED = 5;
constexpr uint32_t ERROR_INVALID_HANDLE = 6;
constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr uint32_t ERROR_OUTOFMEMORY = 14;
constexpr uint32_t ERROR_WRITE_FAULT = 29;
constexpr uint32_t ERROR_READ_FAULT = 30;
constexpr uint32_t ERROR_HANDLE_DISK_FULL = 39;
constexpr uint32_t ERROR_NOT_SUPPORTED = 50;
constexpr uint32_t ERROR_FILE_EXISTS = 80;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_BROKEN_PIPE = 109;
constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
constexpr uint32_t ERROR_MOD_NOT_FOUND = 126;
constexpr uint32_t ERROR_PROC_NOT_FOUND = 127;
constexpr uint32_t ERROR_ALREADY_EXISTS = 183;
constexpr uint32_t ERROR_VIRUS_INFECTED = 225;
constexpr uint32_t ERROR_NO_DATA = 232;
constexpr uint32_t ERROR_MORE_DATA = 234;
constexpr uint32_t WAIT_TIMEOUT_ERROR = 258;
constexpr uint32_t ERROR_NOACCESS = 998;
constexpr uint32_t ERROR_OPERATION_ABORTED = 995;
constexpr uint32_t ERROR_CONNECTION_ABORTED = 1236;
constexpr uint32_t ERROR_REQUEST_ABORTED = 1235;
constexpr uint32_t ERROR_INVALID_INDEX = 1413;
constexpr uint32_t ERROR_TIMEOUT = 1460;

// Codes at or above this base carry a POSIX errno below it (set by
// SetLastErrorFromErrno); their message text is strerror's.
constexpr uint32_t ERROR_ERRNO_BASE = 0x20000000;

PLATFORM_API void SetLastError(uint32_t code);
PLATFORM_API uint32_t GetLastError();
// Sets the last error from errno (or from the given errno value).
PLATFORM_API void SetLastErrorFromErrno(int err);
PLATFORM_API void SetLastErrorFromErrno();

// The system message text for a code, without a trailing line end.
PLATFORM_API std::string SystemMessageText(uint32_t code);
// The system message text for the thread's last error.
PLATFORM_API std::string LastErrorText();
