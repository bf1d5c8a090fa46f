// The per-request record of a watched response, reached through pFilterContext
// from the first response chunk to the end of the request.
#pragma once

#include <cstdint>
#include <cstdio>

struct RawData {
  // The first four fields have the layout of HTTP_FILTER_RAW_DATA.
  uint8_t* pBuffer = nullptr;  // the held response as the server delivered it
  uint32_t dwBytesStored = 0;
  uint32_t dwBufferSize = 0;  // size of the reservation
  uint32_t dwReserved = 0;
  char szURL[8193] = {};  // lower-cased HTTP_PROXY_URI
  bool bSessionDebug = false;
  bool bAnalysisPending = true;
  bool bScanNeeded = true;
  bool bVirusFound = false;
  bool bPassThrough = false;
  bool bPhaseOneDone = false;
  bool bPhaseTwoDone = false;
  bool bPhaseThreeDone = false;
  char szVirusName[1025] = {};
  char szFilename[256] = {};  // the scan file; empty when there is none
  FILE* pFile = nullptr;
  uint32_t dwStartTick = 0;
  uint32_t ContentSize = 0;     // Content-Length; 0 = not known
  uint32_t BytesWritten = 0;    // body bytes written to the scan file
  uint32_t dwHeaderLength = 0;  // offset of the body: first CRLFCRLF plus 4
  int32_t iPhase = 1;
  uint32_t dwStatusCode = 0;
  uint32_t dwPagesCommitted = 0;
  uint8_t* pNextPage = nullptr;
};
