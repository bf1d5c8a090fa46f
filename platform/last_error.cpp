/*
 * Keeps one error number per thread and turns such numbers into English text. Setters overwrite
 * the number, either with a code as given or with an errno shifted up by ERROR_ERRNO_BASE, so both
 * kinds share one 32-bit value. The text lookup tells them apart by that base: shifted values go
 * to strerror_r, the rest to a fixed table.
 */
#include "platform/last_error.h"

#include <cerrno>
#include <cstring>

namespace {

// Starts as ERROR_SUCCESS in each new thread; a failure recorded on one thread is not seen on
// another.
thread_local uint32_t tLastError = 0;

struct MessageEntry {
  uint32_t code;
  const char* text;
};

// Searched from the top by code, so the order is free, but the first of two entries with the same
// code would win.
constexpr MessageEntry kMessages[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough storage is available to process this command."},
    {ERROR_OUTOFMEMORY, "Not enough storage is available to complete this operation."},
    {ERROR_WRITE_FAULT, "The system cannot write to the specified device."},
    {ERROR_READ_FAULT, "The system cannot read from the specified device."},
    {ERROR_HANDLE_DISK_FULL, "The disk is full."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_BROKEN_PIPE, "The pipe has been ended."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found."},
    {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_VIRUS_INFECTED,
     "Operation did not complete successfully because the file contains a virus or "
     "potentially unwanted software."},
    {ERROR_NO_DATA, "The pipe is being closed."},
    {ERROR_MORE_DATA, "More data is available."},
    {WAIT_TIMEOUT_ERROR, "The wait operation timed out."},
    {ERROR_OPERATION_ABORTED,
     "The I/O operation has been aborted because of either a thread exit or an application "
     "request."},
    {ERROR_NOACCESS, "Invalid access to memory location."},
    {ERROR_REQUEST_ABORTED, "The request was aborted."},
    {ERROR_CONNECTION_ABORTED, "The network connection was aborted by the local system."},
    {ERROR_INVALID_INDEX, "Invalid index."},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
};

}  // namespace

void SetLastError(uint32_t code) { tLastError = code; }

uint32_t GetLastError() { return tLastError; }

void SetLastErrorFromErrno(int err) {
  // Zero is not shifted, so "no error" still equals ERROR_SUCCESS; ENOENT (2) becomes 0x20000002.
  tLastError = err == 0 ? ERROR_SUCCESS : ERROR_ERRNO_BASE + static_cast<uint32_t>(err);
}

// Call it straight after the failing call, since later library calls may change errno.
void SetLastErrorFromErrno() { SetLastErrorFromErrno(errno); }

std::string SystemMessageText(uint32_t code) {
  if (code >= ERROR_ERRNO_BASE) {
    char buf[256];
    int err = static_cast<int>(code - ERROR_ERRNO_BASE);
    // GNU strerror_r returns the text, which need not be in buf.
    return strerror_r(err, buf, sizeof buf);
  }
  for (const auto& entry : kMessages) {
    if (entry.code == code) return entry.text;
  }
  // A code without an entry still gets a text: 7 gives "Unknown error 7."
  return "Unknown error " + std::to_string(code) + ".";
}

// Reading leaves the code in place, so a repeated call gives the same text until a setter runs.
std::string LastErrorText() { return SystemMessageText(GetLastError()); }
