// The analysis that decides, while a response arrives, whether it is scanned: the end
// of its head, its framing, status and content coding, and the type of its first body
// bytes.
#pragma once

#include <cstdint>

#include "filter/core/raw_data.h"

// Reads the status code from the status line at begin (end is just behind the head).
// 0 with *status set, or ERROR_REQUEST_ABORTED (1235) with *status left alone.
uint32_t GetHTTPStatus(const char* begin, const char* end, uint32_t* status);
// The Content-Length value of the response head, or 0.
uint32_t GetContentLength(const RawData* pRawData);

// The two phases judge the held bytes; the response-data stage moves the record's
// progress on by their results.
// Phase one: true once the final head is complete (interim 1xx heads are passed over):
// dwHeadStart, dwHeaderLength, ContentSize (only for one valid Content-Length),
// dwStatusCode, codings, bSavedAsFile and bClassifiable set; bScanNeeded cleared for a
// response without a body (to HEAD, 101, 204, 304) or a length over MaxSizeForScanning.
// With RangeRequests whole a 206 cannot be classified nor scanned whole (PartialContent).
bool AnalyseDataForPhaseOne(RawData* pRawData);
// Phase two: true exactly when the content must be scanned; false while fewer than
// 50 body bytes (or, for a coded body, decoded bytes) are held (nothing changed) or when
// no scan is needed (bScanNeeded 0). A coded body is classified by its decoded start. A
// body that cannot be classified (a part, a transfer coding, a content coding the filter
// does not decode, a body that does not decode) is scanned as it is; a response saved
// as a file is scanned whatever its type.
bool AnalyseDataForPhaseTwo(RawData* pRawData);

// Body bytes the magic-bytes analysis looks at.
inline constexpr uint32_t kMagicAnalysisBytes = 50;
