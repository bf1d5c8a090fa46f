#include "filter/scan/response_analysis.h"

#include <cctype>
#include <cstring>

#include "filter/core/request_log.h"
#include "filter/core/server_access.h"
#include "filter/core/settings.h"
#include "filter/scan/magic_table.h"
#include "platform/last_error.h"

namespace {

const char* Text(const RawData* pRawData) {
  return reinterpret_cast<const char*>(pRawData->pBuffer);
}

// Unsigned decimal digits from p up to end; no digits read as 0. Values that do not fit
// into 32 bits set *overflow.
uint32_t ReadDecimal(const char* p, const char* end, bool* overflow) {
  uint64_t value = 0;
  *overflow = false;
  for (; p < end && std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    if (value > UINT32_MAX) {
      *overflow = true;
      return 0;
    }
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

uint32_t GetHTTPStatus(const char* begin, const char* end, uint32_t* status) {
  if (status == nullptr || begin == nullptr || end - begin <= 8) return ERROR_REQUEST_ABORTED;
  if (std::memcmp(begin, "HTTP/1.1", 8) != 0 && std::memcmp(begin, "HTTP/1.0", 8) != 0) {
    return ERROR_REQUEST_ABORTED;
  }
  const char* p = begin + 8;
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  bool overflow = false;
  uint32_t code = ReadDecimal(p, end, &overflow);
  *status = overflow ? UINT32_MAX : code;
  return 0;
}

uint32_t GetContentLength(const RawData* pRawData) {
  // Only the head counts: a Content-Length text inside the body says nothing about the
  // response, and taking it would make the scan file's size disagree with it, so that
  // the response went out unscanned.
  const uint32_t searched =
      pRawData->dwHeaderLength > 0 ? pRawData->dwHeaderLength : pRawData->dwBytesStored;
  const char* text = Text(pRawData);
  int field = FindNoCase(text, "Content-Length:", searched);
  if (field <= 0) return 0;
  int lineEnd = FindNoCase(text + field, "\r\n", searched - field);
  if (lineEnd <= 0) return 0;
  const uint32_t crlf = static_cast<uint32_t>(field + lineEnd);
  if (FindNoCase(text + crlf, "\r\n\r\n", searched - crlf) < 0) return 0;
  // The value is read in place, within the line.
  const char* end = text + crlf;
  const char* p = static_cast<const char*>(std::memchr(text + field, ':', crlf - field)) + 1;
  while (p < end && std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool overflow = false;
  uint32_t value = ReadDecimal(p, end, &overflow);
  return overflow ? 0 : value;
}

bool AnalyseDataForPhaseOne(RawData* pRawData) {
  int headEnd = FindNoCase(Text(pRawData), "\r\n\r\n", pRawData->dwBytesStored);
  if (headEnd <= 0) return false;
  pRawData->dwHeaderLength = static_cast<uint32_t>(headEnd) + 4;
  SessionDebugMsg(pRawData, "AnalyseDataForPhaseOne: end of header found at %u",
                  pRawData->dwHeaderLength);

  uint32_t contentLength = GetContentLength(pRawData);
  SessionDebugMsg(pRawData, "AnalyseDataForPhaseOne: %s -> %ld",
                  "Content-Length:", static_cast<long>(contentLength));
  if (contentLength > 0) {
    pRawData->ContentSize = contentLength;
    if (contentLength > CurrentSettings()->MaxSizeForScanning) {
      pRawData->bScanNeeded = false;
      return true;
    }
  }

  uint32_t status = 0;
  if (GetHTTPStatus(Text(pRawData), Text(pRawData) + pRawData->dwHeaderLength, &status) != 0) {
    SessionDebugMsg(pRawData, "AnalyseDataForPhaseOne: error GetHTTPStatus ERROR_REQUEST_ABORTED");
    return true;
  }
  SessionDebugMsg(pRawData, "AnalyseDataForPhaseOne: Status Code %u", status);
  pRawData->dwStatusCode = status;
  if (status != 200) pRawData->bScanNeeded = false;
  return true;
}

bool AnalyseDataForPhaseTwo(RawData* pRawData) {
  if (pRawData->dwHeaderLength == 0 || pRawData->dwBytesStored < pRawData->dwHeaderLength ||
      pRawData->dwBytesStored - pRawData->dwHeaderLength < kMagicAnalysisBytes) {
    SessionDebugMsg(pRawData, "AnalyseDataForPhaseTwo: not enough data for Magic bytes analysis");
    return false;
  }
  MagicEntry entry = LookupMagic(pRawData->pBuffer + pRawData->dwHeaderLength, kMagicAnalysisBytes);
  if (entry.pMagic != nullptr && entry.szTypeDescription != nullptr) {
    SessionDebugMsg(pRawData, "AnalyseDataForPhaseTwo: Magic %s -> %s",
                    reinterpret_cast<const char*>(entry.pMagic), entry.szTypeDescription);
  }
  SessionDebugMsg(pRawData, "AnalyseDataForPhaseTwo: Scan necessary: %s",
                  entry.iScan == 1 ? "yes" : "no");

  auto finish = [pRawData](bool scan) {
    pRawData->bScanNeeded = scan;
    return scan;
  };
  if (entry.iScan != 1) {
    SessionDebugMsg(pRawData,
                    "AnalyseDataForPhaseTwo: Magic bytes analysis means, no scan is neccessary");
    return finish(false);
  }
  const char* head = Text(pRawData);
  for (const char* field :
       {"Content-Encoding: gzip", "Content-Encoding:gzip", "Content-Encoding:  gzip"}) {
    if (FindNoCase(head, field, pRawData->dwHeaderLength) > 0) {
      SessionDebugMsg(pRawData,
                      "AnalyseDataForPhaseTwo: Magic bytes analysis means yes, but content say's "
                      "no scan is neccessary");
      return finish(false);
    }
  }
  return finish(true);
}
