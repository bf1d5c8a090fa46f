// Pages the filter writes to the client itself: the access-denied page built from
// its template, and the two maintenance pages.
#pragma once

#include <cstdint>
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

// Fills the four variables of the template; returns a page of exactly *length bytes
// (no terminator) that the caller frees with delete[], or null.
char* PrepareBufferForClient(const std::string& templateText, const char* url,
                             const char* infectionName, const char* hostName, const char* hostIp,
                             uint32_t* length);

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
