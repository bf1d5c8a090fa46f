// The server variables a filter reads through GetServerVariable, and the ISAPI
// way of handing a value to a caller's buffer.
#pragma once

#include <string>
#include <string_view>

#include "platform/isapi.h"

struct ServerVariables {
  std::string szRequestMethod;
  std::string szProxyUri;    // the absolute URI as the client sent it; for CONNECT its authority
  std::string szRemoteAddr;  // the client's IP address
  std::string szRemoteUser;  // empty: the host does no proxy authentication
  std::string szServerName;  // the proxy's own address as the client reached it
};

// The value of a variable, or null for a name the host does not know (names
// compare without regard to case).
const std::string* FindServerVariable(const ServerVariables& vars, std::string_view name);

// Copies value and a terminator into buffer. TRUE with *pdwSize the bytes stored;
// FALSE with ERROR_INSUFFICIENT_BUFFER and *pdwSize the size needed, or
// ERROR_INVALID_PARAMETER for a null size.
BOOL CopyValueToBuffer(std::string_view value, LPVOID pBuffer, LPDWORD pdwSize);

// GetServerVariable's semantics: an unknown name fails with ERROR_INVALID_INDEX,
// a null name or size with ERROR_INVALID_PARAMETER.
BOOL GetServerVariableValue(const ServerVariables& vars, LPCSTR szName, LPVOID pBuffer,
                            LPDWORD pdwSize);
