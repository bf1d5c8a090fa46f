// Pages the filter writes to the client itself: the access-denied page built from
// its template, and the two maintenance pages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/isapi.h"

// The local host name and its canonical name, looked up once at start-up; szFQDN
// fills "$(HostName)" on the access-denied page.
extern char szHostname[256];
extern char szFQDN[256];

// The template text, read once at start-up.
extern std::string AccessDeniedTemplate;

// Reads the file named by AccessForbiddenPageTemplateFilename into
// AccessDeniedTemplate (start-up only); a missing file leaves it empty.
void LoadAccessDeniedTemplate();

// A page the filter writes to the client: dwLength bytes, no terminator. No buffer
// when the page could not be made.
struct ClientPage {
  std::unique_ptr<char[]> pBuffer;
  uint32_t dwLength = 0;
  explicit operator bool() const { return pBuffer != nullptr; }
};

// Fills the four variables of the template; an empty page when memory ran out.
ClientPage PrepareBufferForClient(const std::string& templateText, const char* url,
                                  const char* infectionName, const char* hostName,
                                  const char* hostIp);

// Writes status line, header block and body with WriteClient; false only when the
// write fails.
bool SendPageToClientOnlyWriteClient(HTTP_FILTER_CONTEXT* pfc, uint32_t statusCode,
                                     const char* header, uint32_t* headerLength, const char* body,
                                     uint32_t* bodyLength);

// The reason phrase of a status code, or "No Reason".
const char* GetReasonPhrase(uint32_t statusCode);

// The confirmation pages of the two maintenance URLs.
const char* ReloadConfigPageText();
const char* NewLogfilePageText();
