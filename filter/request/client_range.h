// A client's request for a part of a content (Range): taken off the request, so that the
// whole content comes and is scanned as one, and cut from that whole for the client once
// it goes out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "filter/core/raw_data.h"
#include "platform/isapi.h"

// With RangeRequests whole: removes Range and If-Range from the request through the
// host's header functions (an empty value removes a field), and keeps what they said in
// the request's record, made here for them when the request has none yet.
void TakeOffClientRange(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* pHeaders);

// The answer to the one part of the content the client asked for: a 206 head with
// Content-Range, and where the part lies in the body.
struct RangeAnswer {
  std::string szHead;
  uint32_t dwFirst = 0;
  uint32_t dwLength = 0;
};
// The answer for the held response going out whole; none, and the response goes out as
// it is, when no part was asked for or none can be cut: several ranges, an If-Range the
// response does not match, a range outside the content, a response that is not a 200
// with a Content-Length, or one whose first bytes went out already (trickled).
std::optional<RangeAnswer> ClientRangeAnswer(const RawData* pRawData);
// For a response held in the buffer: the answer built in the buffer and set as the
// notification's data; false, and the notification is left as it is, when there is none.
bool AnswerClientRange(RawData* pRawData, HTTP_FILTER_RAW_DATA* pRaw);
