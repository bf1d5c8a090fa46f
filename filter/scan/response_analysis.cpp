#include "filter/scan/response_analysis.h"

#include <cctype>
#include <cstring>
#include <string_view>

#include "filter/core/request_log.h"
#include "filter/core/server_access.h"
#include "filter/core/settings.h"
#include "filter/scan/content_decoding.h"
#include "filter/scan/magic_table.h"
#include "filter/scan/response_head.h"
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

// The end of the head that starts at offset from (behind its CRLFCRLF), or 0 while it
// has not ended.
uint32_t HeadEnd(const RawData* pRawData, uint32_t from) {
  if (from >= pRawData->dwBytesStored) return 0;
  int end = FindNoCase(Text(pRawData) + from, "\r\n\r\n", pRawData->dwBytesStored - from);
  return end > 0 ? from + static_cast<uint32_t>(end) + 4 : 0;
}

std::string_view FinalHead(const RawData* pRawData) {
  return std::string_view(Text(pRawData) + pRawData->dwHeadStart,
                          pRawData->dwHeaderLength - pRawData->dwHeadStart);
}

// Interim responses (1xx but 101) are followed by the final one.
bool IsInterim(uint32_t status) { return status >= 100 && status < 200 && status != 101; }

// Responses that carry no body: to HEAD, 101 (what follows is no longer HTTP), 204, 304.
bool HasNoBody(const RawData* pRawData, uint32_t status) {
  return pRawData->bHeadRequest || status == 101 || status == 204 || status == 304;
}

ContentCodings CodingsOf(const std::vector<HeadField>& fields) {
  ContentCodings codings;
  const std::vector<std::string> names = ReadContentCodings(fields);
  if (names.size() > kMaxContentCodings) {
    codings.bUndecodable = true;
    return codings;
  }
  for (const std::string& name : names) {
    const ContentCoding coding = ContentCodingNamed(name);
    if (coding == ContentCoding::Unknown) codings.bUndecodable = true;
    codings.aApplied[codings.cApplied++] = coding;
  }
  return codings;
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
  // response.
  const uint32_t start = pRawData->dwHeadStart;
  const uint32_t end =
      pRawData->dwHeaderLength > start ? pRawData->dwHeaderLength : HeadEnd(pRawData, start);
  if (end == 0) return 0;
  const LengthField length =
      ReadContentLength(ParseHeadFields(std::string_view(Text(pRawData) + start, end - start)));
  return length.eState == LengthField::Valid ? length.dwValue : 0;
}

bool AnalyseDataForPhaseOne(RawData* pRawData) {
  uint32_t status = 0;
  bool statusRead = false;
  for (;;) {
    const uint32_t end = HeadEnd(pRawData, pRawData->dwHeadStart);
    if (end == 0) return false;
    const char* head = Text(pRawData) + pRawData->dwHeadStart;
    statusRead = GetHTTPStatus(head, Text(pRawData) + end, &status) == 0;
    if (!statusRead || !IsInterim(status)) {
      pRawData->dwHeaderLength = end;
      break;
    }
    // The body's type is judged by the final response, which follows.
    SessionDebugMsg(pRawData, "AnalyseDataForPhaseOne: interim response %u, the final one follows",
                    status);
    pRawData->dwHeadStart = end;
  }
  SessionDebugMsg(pRawData, "AnalyseDataForPhaseOne: end of header found at %u",
                  pRawData->dwHeaderLength);

  const std::vector<HeadField> fields = ParseHeadFields(FinalHead(pRawData));
  const LengthField length = ReadContentLength(fields);
  // A body framed by a transfer coding reaches the filter as its coded bytes: its first
  // bytes are not the content's, and a Content-Length beside it says nothing.
  const bool transferCoded = HasField(fields, "Transfer-Encoding");
  if (length.eState == LengthField::Doubtful || transferCoded) {
    SessionDebugMsg(pRawData,
                    "AnalyseDataForPhaseOne: framing in doubt (Content-Length or "
                    "Transfer-Encoding), the length is not trusted");
  }
  const uint32_t contentLength =
      length.eState == LengthField::Valid && !transferCoded ? length.dwValue : 0;
  SessionDebugMsg(pRawData, "AnalyseDataForPhaseOne: %s -> %ld",
                  "Content-Length:", static_cast<long>(contentLength));
  pRawData->codings = CodingsOf(fields);
  pRawData->bSavedAsFile = SavedAsFile(fields);
  if (transferCoded) pRawData->bClassifiable = false;
  if (contentLength > 0) {
    pRawData->ContentSize = contentLength;
    if (contentLength > RequestSettings(pRawData).MaxSizeForScanning) {
      pRawData->bScanNeeded = false;
      return true;
    }
  }

  if (!statusRead) {
    SessionDebugMsg(pRawData, "AnalyseDataForPhaseOne: error GetHTTPStatus ERROR_REQUEST_ABORTED");
    return true;
  }
  SessionDebugMsg(pRawData, "AnalyseDataForPhaseOne: Status Code %u", status);
  pRawData->dwStatusCode = status;
  if (HasNoBody(pRawData, status)) {
    pRawData->bScanNeeded = false;
  } else if (status == 206 && RequestSettings(pRawData).RangeRequests == RangeRequestMode::Whole) {
    // The request asked for the whole content, yet a part came: it is scanned as it is,
    // and what it lacks is not.
    SessionDebugMsg(pRawData, "AnalyseDataForPhaseOne: a part of the content (206) came");
    pRawData->bClassifiable = false;
    pRawData->szIncompleteScan = "PartialContent";
  } else if (status == 206 && !RangeStartsAtZero(fields)) {
    // A part from inside the content: its first bytes say nothing of the content's type.
    pRawData->bClassifiable = false;
  }
  return true;
}

namespace {

// The magic-bytes verdict on the first length bytes of the content (at most 50).
bool Classify(RawData* pRawData, const uint8_t* bytes, uint32_t length) {
  MagicEntry entry = LookupMagic(bytes, length);
  if (entry.pMagic != nullptr && entry.szTypeDescription != nullptr) {
    SessionDebugMsg(pRawData, "AnalyseDataForPhaseTwo: Magic %s -> %s",
                    reinterpret_cast<const char*>(entry.pMagic), entry.szTypeDescription);
  }
  SessionDebugMsg(pRawData, "AnalyseDataForPhaseTwo: Scan necessary: %s",
                  entry.iScan == 1 ? "yes" : "no");
  pRawData->bScanNeeded = entry.iScan == 1;
  if (!pRawData->bScanNeeded && pRawData->bSavedAsFile) {
    SessionDebugMsg(pRawData,
                    "AnalyseDataForPhaseTwo: the response is saved as a file "
                    "(Content-Disposition), it is scanned whatever its type");
    pRawData->bScanNeeded = true;
  }
  if (!pRawData->bScanNeeded) {
    SessionDebugMsg(pRawData,
                    "AnalyseDataForPhaseTwo: Magic bytes analysis means, no scan is neccessary");
  }
  return pRawData->bScanNeeded;
}

}  // namespace

bool AnalyseDataForPhaseTwo(RawData* pRawData) {
  auto scanAsItIs = [pRawData](const char* why) {
    SessionDebugMsg(pRawData, "AnalyseDataForPhaseTwo: %s, the body is scanned as it is", why);
    pRawData->bScanNeeded = true;
    return true;
  };
  if (!pRawData->bClassifiable) return scanAsItIs("the first body bytes cannot be classified");
  if (pRawData->dwHeaderLength == 0 || pRawData->dwBytesStored < pRawData->dwHeaderLength) {
    SessionDebugMsg(pRawData, "AnalyseDataForPhaseTwo: not enough data for Magic bytes analysis");
    return false;
  }
  const ContentCodings& codings = pRawData->codings;
  if (!codings.Coded()) {
    if (pRawData->dwBytesStored - pRawData->dwHeaderLength < kMagicAnalysisBytes) {
      SessionDebugMsg(pRawData, "AnalyseDataForPhaseTwo: not enough data for Magic bytes analysis");
      return false;
    }
    return Classify(pRawData, pRawData->pBuffer + pRawData->dwHeaderLength, kMagicAnalysisBytes);
  }
  const uint32_t held = pRawData->dwBytesStored - pRawData->dwHeaderLength;
  if (codings.bUndecodable) {
    // Nothing tells what the content is: its bytes as they came are scanned, and the
    // content itself is not.
    if (held == 0) return false;
    pRawData->szIncompleteScan = "UnknownEncoding";
    return scanAsItIs(codings.cApplied == 0 ? "more content codings than the filter decodes"
                                            : "a content coding the filter does not decode");
  }

  // A coded body is classified by its first decoded bytes.
  if (pRawData->pDecoder == nullptr) {
    pRawData->pDecoder =
        MakeBodyDecoder(codings, DecodedBodyLimit(RequestSettings(pRawData).MaxSizeForScanning));
  }
  std::string& start = pRawData->szDecodedStart;
  const BodyDecoder::Status status =
      pRawData->pDecoder == nullptr
          ? BodyDecoder::Status::Error
          : DecodeHeldBody(pRawData, &start, kMagicAnalysisBytes - start.size());
  if (status == BodyDecoder::Status::Error || status == BodyDecoder::Status::Bound) {
    // Fewer than 50 bytes decoded: the body as it came is what there is to scan.
    ScanBodyAsItIs(pRawData);
    pRawData->szIncompleteScan =
        status == BodyDecoder::Status::Bound ? "DecodedTooLarge" : "DecodingIncomplete";
    return scanAsItIs("the body does not decode as its content coding says");
  }
  // A body that has ended is classified by all it holds, however short.
  const bool complete = status == BodyDecoder::Status::End ||
                        (pRawData->ContentSize != 0 && held == pRawData->ContentSize);
  if (start.size() < kMagicAnalysisBytes && !complete) {
    SessionDebugMsg(pRawData, "AnalyseDataForPhaseTwo: not enough data for Magic bytes analysis");
    return false;
  }
  SessionDebugMsg(pRawData, "AnalyseDataForPhaseTwo: %zu decoded bytes are classified",
                  start.size());
  if (Classify(pRawData, reinterpret_cast<const uint8_t*>(start.data()),
               static_cast<uint32_t>(start.size()))) {
    return true;
  }
  // A client that does not decode keeps the coded bytes as they are. Under deflate or br
  // (formats without a mark of their own) bytes that look like a type to be scanned are
  // scanned as they are; gzip and zstd data always start with their mark.
  const ContentCoding outermost = codings.Outermost();
  if (outermost != ContentCoding::Deflate && outermost != ContentCoding::Brotli) return false;
  const MagicEntry raw = LookupMagic(pRawData->pBuffer + pRawData->dwHeaderLength,
                                     held < kMagicAnalysisBytes ? held : kMagicAnalysisBytes);
  if (raw.iScan != 1) return false;
  ScanBodyAsItIs(pRawData);
  return scanAsItIs("the coded bytes themselves look like a type to be scanned");
}
