// The helpers through which the stages reach the server.
#include "filter/core/server_access.h"

#include <array>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>

#include "filter/core/debug_msg.h"
#include "filter/core/settings.h"
#include "platform/debug_output.h"
#include "platform/last_error.h"

// Passes the read to the host's own callback and evens out the result: on success the text ends
// inside the buffer, on failure it is empty and the host's error code stands.
bool GetServerVariable(HTTP_FILTER_CONTEXT* pfc, const char* name, void* buffer, DWORD* size) {
  if (pfc == nullptr || name == nullptr || buffer == nullptr || size == nullptr) {
    if (DebugOn()) {
      if (pfc == nullptr) DebugMsg("GetServerVariable: error (pfc == NULL)");
      if (name == nullptr) DebugMsg("GetServerVariable: error (lpszVariableName == NULL)");
      if (buffer == nullptr) DebugMsg("GetServerVariable: error (lpvBuffer == NULL)");
      if (size == nullptr) DebugMsg("GetServerVariable: error (lpdwSizeofBuffer == NULL)");
    }
    return false;
  }
  // Only the bytes a reader can reach are set, not the whole buffer: a failed read
  // leaves an empty text, and a value always ends within the buffer, even from a
  // server that stored no terminator.
  const DWORD capacity = *size;
  char* text = static_cast<char*>(buffer);
  if (capacity > 0) text[0] = '\0';
  if (DebugOn()) DebugMsg("GetServerVariable: Calling GetServerVariable %s", name);
  if (pfc->GetServerVariable(pfc, const_cast<char*>(name), buffer, size)) {
    // The capacity was saved above because the host overwrites *size. With room for 16 bytes and 6
    // reported, the zero goes to text[6]; with 16 reported, to text[15].
    if (capacity > 0) text[*size < capacity ? *size : capacity - 1] = '\0';
    if (DebugOn()) DebugMsg("GetServerVariable: Calling GetServerVariable was successful");
    return true;
  }
  if (capacity > 0) text[0] = '\0';
  // Taken before the messages below and put back after them, whatever they do to it:
  // GetServerVariableText decides on a second read by this code.
  uint32_t error = GetLastError();
  if (DebugOn()) {
    DebugMsg("GetServerVariable: error Calling GetServerVariable was unsuccessful");
    switch (error) {
      case ERROR_INVALID_PARAMETER:
        DebugMsg(
            "GetServerVariable: error Invalid values in either lpszVariableName or "
            "lpdwSizeofBuffer.");
        break;
      case ERROR_INSUFFICIENT_BUFFER:
        DebugMsg(
            "GetServerVariable: error Buffer too small. The required buffer size should be %lu "
            "bytes",
            static_cast<unsigned long>(*size));
        break;
      case ERROR_NO_DATA:
        DebugMsg("GetServerVariable: error The data requested is not available.");
        break;
      case ERROR_INVALID_INDEX:
        DebugMsg("GetServerVariable: error Invalid or unsupported variable identifier.");
        break;
      default:
        DebugMsg("GetServerVariable: unknown error");
        break;
    }
  }
  SetLastError(error);
  return false;
}

bool GetServerVariableText(HTTP_FILTER_CONTEXT* pfc, const char* name, std::string* value,
                           DWORD capacity) {
  constexpr DWORD kOnStack = 8192;
  // The first read goes to the stack, uncleared: a value that fits costs one copy.
  char onStack[kOnStack];
  std::unique_ptr<char[]> onHeap;
  // With the default of 8192 bytes, a value reported as 20000 fails on the stack and is then read
  // into a heap block of 20000. A second failure ends the loop, even if the value has grown
  // meanwhile.
  for (int attempt = 0; attempt < 2; ++attempt) {
    char* buffer = onStack;
    if (capacity > kOnStack) {
      onHeap = std::make_unique_for_overwrite<char[]>(capacity);
      buffer = onHeap.get();
    }
    DWORD size = capacity;
    if (GetServerVariable(pfc, name, buffer, &size)) {
      value->assign(buffer, strnlen(buffer, capacity));
      return true;
    }
    // A reported size no larger than the one just tried would only repeat the failure, so it ends
    // the loop, as does one above the limit.
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size <= capacity ||
        size > kLongestServerVariable)
      break;
    capacity = size;
  }
  value->clear();
  return false;
}

bool GetClientInformation(HTTP_FILTER_CONTEXT* pfc, char* user, DWORD* userSize, char* address,
                          DWORD* addressSize) {
  if (user == nullptr || userSize == nullptr || address == nullptr || addressSize == nullptr) {
    return false;
  }
  // Both sizes still hold the capacities here; the reads below replace them.
  std::memset(user, 0, *userSize);
  std::memset(address, 0, *addressSize);
  if (!GetServerVariable(pfc, "REMOTE_USER", user, userSize)) {
    DebugMsg("GetClientInformation: Error retrieving Server Variable REMOTE_USER");
    return false;
  }
  if (user[0] == '\0') {
    std::strcpy(user, "anonymous");
    *userSize = 9;
  }
  if (DebugOn()) DebugMsg("GetClientInformation: REMOTE_USER: %s", user);
  if (!GetServerVariable(pfc, "REMOTE_ADDR", address, addressSize)) {
    DebugMsg("GetClientInformation: Error retrieving Server Variable REMOTE_ADDR");
    return false;
  }
  if (DebugOn()) DebugMsg("GetClientInformation: REMOTE_ADDR: %s", address);
  return true;
}

// The search stops after maxChars bytes, so the terminator must lie among them: with 4, "abc"
// passes and "abcd" fails. A null text fails too. The error code is set first because its text is
// written out after the label.
int ValidateString(const char* text, size_t maxChars, const char* label) {
  if (text != nullptr && std::memchr(text, '\0', maxChars) != nullptr) return 0;
  SetLastError(ERROR_INVALID_PARAMETER);
  OutputDebugString("ValidateString: Error");
  OutputDebugString(label != nullptr ? label : "");
  OutputDebugString(LastErrorText().c_str());
  return 1;
}

namespace {

// std::toupper of every byte, taken once: the searches run over every response head.
const unsigned char* UpperCase() {
  // Built on the first call, while other threads that arrive wait for it; a later change of locale
  // does not reach it.
  static const std::array<unsigned char, 256> table = [] {
    std::array<unsigned char, 256> upper{};
    for (int c = 0; c < 256; ++c) upper[c] = static_cast<unsigned char>(std::toupper(c));
    return upper;
  }();
  return table.data();
}

}  // namespace

// Compares through the upper-case table, and goes on to the rest of the pattern where its first
// byte matches. The text is bounded by its length and may lack a terminator; the pattern needs
// one.
int FindNoCase(const char* text, const char* pattern, size_t textLength) {
  size_t patternLength = pattern == nullptr ? 0 : std::strlen(pattern);
  if (text == nullptr || textLength == 0 || patternLength == 0) return -1;
  // Without this the unsigned subtraction in the loop bound would wrap and the search would run
  // past the text.
  if (textLength < patternLength) return -1;
  const unsigned char* upper = UpperCase();
  const auto* t = reinterpret_cast<const unsigned char*>(text);
  const auto* p = reinterpret_cast<const unsigned char*>(pattern);
  const unsigned char first = upper[p[0]];
  // The bound is inclusive: 10 bytes of text and a pattern of 4 give starts 0 to 6, so a match at
  // the very end is found.
  for (size_t i = 0; i <= textLength - patternLength; ++i) {
    if (upper[t[i]] != first) continue;
    size_t j = 1;
    while (j < patternLength && upper[t[i + j]] == upper[p[j]]) ++j;
    if (j == patternLength) return static_cast<int>(i);
  }
  return -1;
}
