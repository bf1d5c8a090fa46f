// The small helpers through which the stages reach the server.
#pragma once

#include <cstddef>
#include <string>

#include "platform/isapi.h"

// Reads a server variable into buffer; *size is its capacity, replaced on success by
// the bytes stored (terminator included).
bool GetServerVariable(HTTP_FILTER_CONTEXT* pfc, const char* name, void* buffer, DWORD* size);
// The longest server variable GetServerVariableText reads, terminator included: so also
// the longest request URL the filter sees.
inline constexpr DWORD kLongestServerVariable = 1 << 20;
// Reads a server variable of any length into *value: first with capacity bytes, and when
// the host answers that they are too few, once more with the size it reports (up to
// kLongestServerVariable). False when it cannot be read.
bool GetServerVariableText(HTTP_FILTER_CONTEXT* pfc, const char* name, std::string* value,
                           DWORD capacity = 8192);
// REMOTE_USER ("anonymous" when empty) and REMOTE_ADDR of the client.
bool GetClientInformation(HTTP_FILTER_CONTEXT* pfc, char* user, DWORD* userSize, char* address,
                          DWORD* addressSize);
// Nonzero when text has no terminator within maxChars characters.
int ValidateString(const char* text, size_t maxChars, const char* label);
// Position of the first case-insensitive occurrence of pattern in the first
// textLength bytes of text, or -1.
int FindNoCase(const char* text, const char* pattern, size_t textLength);
