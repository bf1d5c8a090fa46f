// The per-request record of a watched response, reached through pFilterContext
// from the first response chunk to the end of the request.
#pragma once

#include <cstdint>
#include <cstdio>

// Where a response stands in the response-data stage.
enum class ResponseProgress : uint8_t {
  Head,       // held until its head ends: status and Content-Length decide first
  Magic,      // held until 50 body bytes show the type of the content
  Streaming,  // to be scanned: its body goes into the scan file until it is complete
  Released,   // every held byte went to the server; later chunks flow on untouched
};

struct RawData {
  // The first four fields have the layout of HTTP_FILTER_RAW_DATA.
  uint8_t* pBuffer = nullptr;  // the held response as the server delivered it
  uint32_t dwBytesStored = 0;
  uint32_t dwBufferSize = 0;  // size of the reservation
  uint32_t dwReserved = 0;
  char szURL[8193] = {};  // lower-cased HTTP_PROXY_URI
  bool bSessionDebug = false;
  ResponseProgress eProgress = ResponseProgress::Head;
  bool bScanNeeded = true;  // the analysis' verdict so far: the response is to be scanned
  bool bVirusFound = false;
  char szVirusName[1025] = {};
  char szFilename[256] = {};  // the scan file; empty when there is none
  FILE* pFile = nullptr;
  uint32_t dwStartTick = 0;
  uint32_t ContentSize = 0;     // Content-Length; 0 = not known
  uint32_t BytesWritten = 0;    // body bytes written to the scan file
  uint32_t dwHeaderLength = 0;  // offset of the body: first CRLFCRLF plus 4
  uint32_t dwStatusCode = 0;
  uint32_t dwPagesCommitted = 0;
  uint8_t* pNextPage = nullptr;
};
