// The access-denied page for a response found infected by the scan, or refused because
// it could not be scanned.
#pragma once

#include <cstdint>

#include "filter/core/raw_data.h"
#include "filter/request/client_pages.h"
#include "platform/isapi.h"

// Fills the template with the record's URL, infectionName (the virus name, or what kept
// the response from being scanned), szFQDN and SERVER_NAME ("unknown" when unreadable),
// logging with the stage's prefix. An empty page when none could be made.
ClientPage BuildAccessDeniedPage(HTTP_FILTER_CONTEXT* pfc, const RawData* pRawData,
                                 const char* stage, const char* infectionName);
// Writes the header block sent with an access-denied page of length bytes into
// header; returns the block's length.
uint32_t FormatAccessDeniedHeader(uint32_t length, char (&header)[256]);
// Sends status 403 with the access-denied header block and the page.
void SendAccessDeniedPage(HTTP_FILTER_CONTEXT* pfc, const RawData* pRawData, const char* stage,
                          const ClientPage& page);
