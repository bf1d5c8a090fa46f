/*
 * Finds a server variable by name and copies its text to a caller's buffer. GetServerVariableValue
 * joins the two steps: FindServerVariable picks the member through a table, and CopyValueToBuffer
 * handles the sizes. Failures are told by FALSE and the last error.
 */
#include "host/common/server_variables.h"

#include <strings.h>

#include <cstring>

#include "platform/last_error.h"

// The result points into vars, so it is good only as long as vars lives.
const std::string* FindServerVariable(const ServerVariables& vars, std::string_view name) {
  struct Entry {
    const char* szName;
    const std::string ServerVariables::*pMember;
  };
  static constexpr Entry kEntries[] = {
      {"REQUEST_METHOD", &ServerVariables::szRequestMethod},
      {"HTTP_PROXY_URI", &ServerVariables::szProxyUri},
      {"REMOTE_ADDR", &ServerVariables::szRemoteAddr},
      {"REMOTE_USER", &ServerVariables::szRemoteUser},
      {"SERVER_NAME", &ServerVariables::szServerName},
  };
  for (const Entry& entry : kEntries) {
    // Comparing the sizes first keeps a prefix such as "REMOTE" from matching, and name needs no
    // terminator.
    if (name.size() == strlen(entry.szName) &&
        strncasecmp(name.data(), entry.szName, name.size()) == 0)
      return &(vars.*entry.pMember);
  }
  return nullptr;
}

BOOL CopyValueToBuffer(std::string_view value, LPVOID pBuffer, LPDWORD pdwSize) {
  if (pdwSize == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The terminator counts: "GET" needs 4 bytes.
  DWORD dwNeeded = static_cast<DWORD>(value.size() + 1);
  // A null buffer asks for the size and fails the same way as one that is too small.
  if (pBuffer == nullptr || *pdwSize < dwNeeded) {
    *pdwSize = dwNeeded;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  char* pOut = static_cast<char*>(pBuffer);
  memcpy(pOut, value.data(), value.size());
  pOut[value.size()] = '\0';
  *pdwSize = dwNeeded;
  return TRUE;
}

BOOL GetServerVariableValue(const ServerVariables& vars, LPCSTR szName, LPVOID pBuffer,
                            LPDWORD pdwSize) {
  // Tested before the lookup, since a string_view cannot be made from a null pointer.
  if (szName == nullptr || pdwSize == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string* pValue = FindServerVariable(vars, szName);
  if (pValue == nullptr) {
    SetLastError(ERROR_INVALID_INDEX);
    return FALSE;
  }
  return CopyValueToBuffer(*pValue, pBuffer, pdwSize);
}
