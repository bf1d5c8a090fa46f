/*
 * Builds and sends the 403 page that takes the place of a refused response. BuildAccessDeniedPage
 * fills the global template and hands the caller a page that owns its buffer; SendAccessDeniedPage
 * then derives the header from that page's length and sends both together. The stage text only
 * prefixes log lines.
 */
#include "filter/request/access_denied_page.h"

#include <cstdio>
#include <cstring>

#include "filter/core/debug_msg.h"
#include "filter/core/request_log.h"
#include "filter/core/server_access.h"
#include "filter/request/client_pages.h"

ClientPage BuildAccessDeniedPage(HTTP_FILTER_CONTEXT* pfc, const RawData* pRawData,
                                 const char* stage, const char* infectionName) {
  SessionDebugMsg(pRawData, "%s: prepare access denied page", stage);
  char serverName[257] = {};
  DWORD size = 256;
  if (GetServerVariable(pfc, "SERVER_NAME", serverName, &size)) {
    // On success size tells where the text ends. The clamp keeps the zero inside the array: a size
    // of 300 would put it at index 256, the last one.
    serverName[size < sizeof serverName ? size : sizeof serverName - 1] = '\0';
  } else {
    DebugMsg("%s: Error retrieving Server Variable SERVER_NAME", stage);
    DebugOnlyMsg("%s: we can follow because this variable is not used later", stage);
    // This word then appears on the page as the value of $(HostIp).
    std::strcpy(serverName, "unknown");
  }
  DebugOnlyMsg("%s: SERVER_NAME: %s", stage, serverName);
  return PrepareBufferForClient(AccessDeniedTemplate, pRawData->szURL.c_str(), infectionName,
                                szFQDN, serverName);
}

uint32_t FormatAccessDeniedHeader(uint32_t length, char (&header)[256]) {
  // The fixed text and a ten-digit length come to about 100 characters, so 256 bytes hold the
  // block uncut.
  std::snprintf(header, sizeof header,
                "Connection: close\r\nProxy-Connection: close\r\nContent-Length: %d\r\n"
                "Content-Type: text/html\r\n\r\n",
                static_cast<int>(length));
  return static_cast<uint32_t>(std::strlen(header));
}

void SendAccessDeniedPage(HTTP_FILTER_CONTEXT* pfc, const RawData* pRawData, const char* stage,
                          const ClientPage& page) {
  uint32_t length = page.dwLength;
  SessionDebugMsg(pRawData, "%s: ContentSize retrieved: %u", stage, length);
  char header[256];
  uint32_t headerLength = FormatAccessDeniedHeader(length, header);
  SessionDebugMsg(pRawData, "%s: Length: %u Header: %s", stage, headerLength, header);
  SendPageToClientOnlyWriteClient(pfc, 403, header, &headerLength, page.pBuffer.get(), &length);
}
