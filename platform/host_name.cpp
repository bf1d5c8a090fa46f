/*
 * Fills caller-supplied buffers with names from the system calls, always NUL-terminated on
 * success. The two functions share no state, and both reject a null or zero-sized buffer before
 * touching it.
 */
#include "platform/host_name.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

bool GetLocalHostName(char* buffer, size_t capacity) {
  if (buffer == nullptr || capacity == 0) return false;
  if (gethostname(buffer, capacity) != 0) {
    buffer[0] = '\0';
    return false;
  }
  // gethostname may leave a truncated name unterminated, so the last byte is forced to NUL.
  buffer[capacity - 1] = '\0';
  return true;
}

bool LookupCanonicalName(const char* hostName, char* buffer, size_t capacity) {
  if (hostName == nullptr || buffer == nullptr || capacity == 0) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* result = nullptr;
  if (getaddrinfo(hostName, nullptr, &hints, &result) != 0) return false;
  bool found = false;
  if (result != nullptr && result->ai_canonname != nullptr && result->ai_canonname[0] != '\0') {
    std::strncpy(buffer, result->ai_canonname, capacity - 1);
    buffer[capacity - 1] = '\0';
    found = true;
  }
  // The list is freed even when it held no name.
  freeaddrinfo(result);
  return found;
}
