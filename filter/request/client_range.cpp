/*
 * Turns a request for part of a content into one for the whole, and cuts the part out of the held
 * response afterwards. TakeOffClientRange, run at the end of the request-header stage, stores the
 * field values in the record at pfc->pFilterContext. ClientRangeAnswer later checks them against
 * the held head and body, and AnswerClientRange rearranges the buffer. Whatever does not fit on
 * the way ends in the whole content going out, which HTTP allows as an answer to Range.
 */
#include "filter/request/client_range.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filter/core/debug_msg.h"
#include "filter/core/request_log.h"
#include "filter/core/response_buffer.h"
#include "filter/core/settings.h"
#include "filter/scan/response_head.h"
#include "platform/fault_guard.h"
#include "platform/last_error.h"

namespace {

// Longer values are taken off all the same, but not answered.
constexpr DWORD kFieldCapacity = 1024;

// The value of a request field through the host's GetHeader ("Range:"), if there is one.
std::optional<std::string> RequestField(HTTP_FILTER_CONTEXT* pfc,
                                        HTTP_FILTER_PREPROC_HEADERS* pHeaders, const char* name) {
  char value[kFieldCapacity] = {};
  DWORD size = sizeof value;
  if (pHeaders->GetHeader == nullptr ||
      !pHeaders->GetHeader(pfc, const_cast<char*>(name), value, &size)) {
    // A field too long for the buffer comes back as an empty string, not as absent: it is still
    // taken off, and such an If-Range counts as present but matches nothing.
    if (GetLastError() == ERROR_INSUFFICIENT_BUFFER) return std::string();
    return std::nullopt;
  }
  return std::string(value, strnlen(value, sizeof value));
}

// Removes the field; logs (always) when the host could not.
bool RemoveRequestField(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* pHeaders,
                        const char* name) {
  char empty[] = "";
  if (pHeaders->SetHeader(pfc, const_cast<char*>(name), empty)) return true;
  DebugMsg("OnPreProcHeaders: error the field %s could not be taken off the request: %s", name,
           LastErrorText().c_str());
  return false;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Decimal digits only, at least one, within 64 bits.
std::optional<uint64_t> Number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    // The bound is tested before the digit is added: up to (UINT64_MAX - 9) / 10, value * 10 + 9
    // still fits, so the result cannot wrap round to a small position.
    if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

// Both ends are inclusive, and OneRange keeps first <= last < total, so the length is last - first
// + 1 and at least 1.
struct ByteRange {
  uint64_t first;
  uint64_t last;
};

// The one byte range of a Range value ("bytes=first-last", "bytes=first-",
// "bytes=-suffix") within a content of total bytes; nothing for several ranges, another
// unit, a malformed value or a range outside the content.
std::optional<ByteRange> OneRange(std::string_view value, uint64_t total) {
  value = Trim(value);
  constexpr std::string_view kUnit = "bytes=";
  if (value.size() <= kUnit.size() || !FieldNameIs(value.substr(0, kUnit.size()), kUnit)) {
    return std::nullopt;
  }
  const std::string_view rangeSet = Trim(value.substr(kUnit.size()));
  const size_t dash = rangeSet.find('-');
  // A comma anywhere means a list. A second dash is caught later: "1-2-3" leaves "2-3" as the end,
  // which Number refuses.
  if (dash == std::string_view::npos || rangeSet.find(',') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view from = rangeSet.substr(0, dash);
  const std::string_view to = rangeSet.substr(dash + 1);
  if (total == 0) return std::nullopt;
  if (from.empty()) {
    const std::optional<uint64_t> suffix = Number(to);
    if (!suffix || *suffix == 0) return std::nullopt;
    // Of 1000 bytes, "-200" gives 800-999; "-5000" asks for more than there is and gives 0-999.
    return ByteRange{*suffix >= total ? 0 : total - *suffix, total - 1};
  }
  const std::optional<uint64_t> first = Number(from);
  if (!first || *first >= total) return std::nullopt;
  if (to.empty()) return ByteRange{*first, total - 1};
  const std::optional<uint64_t> last = Number(to);
  if (!last || *last < *first) return std::nullopt;
  // An end beyond the content is cut to its last byte: "900-5000" of 1000 bytes gives 900-999.
  return ByteRange{*first, *last < total ? *last : total - 1};
}

std::string_view FieldValue(const std::vector<HeadField>& fields, std::string_view name) {
  for (const HeadField& field : fields) {
    if (FieldNameIs(field.szName, name)) return field.szValue;
  }
  return {};
}

// Whether the response is the one an If-Range value names: the same strong entity tag,
// or the same Last-Modified date.
bool IfRangeMatches(std::string_view ifRange, const std::vector<HeadField>& fields) {
  ifRange = Trim(ifRange);
  if (ifRange.empty() || ifRange.starts_with("W/")) return false;
  // The opening quote tells an entity tag from a date. Both are compared as text, so a date
  // written differently does not match and the client gets the whole content.
  const std::string_view validator =
      FieldValue(fields, ifRange.front() == '"' ? "ETag" : "Last-Modified");
  return !validator.empty() && !validator.starts_with("W/") && validator == ifRange;
}

}  // namespace

void TakeOffClientRange(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* pHeaders) {
  if (CurrentSettings()->RangeRequests != RangeRequestMode::Whole) return;
  if (pHeaders == nullptr || pHeaders->SetHeader == nullptr) {
    DebugOnlyMsg("OnPreProcHeaders: the host cannot change the request, Range stays");
    return;
  }
  const std::optional<std::string> range = RequestField(pfc, pHeaders, "Range:");
  const std::optional<std::string> ifRange = RequestField(pfc, pHeaders, "If-Range:");
  // Taken off whether the host reports them or not.
  bool removed = RemoveRequestField(pfc, pHeaders, "Range:");
  // The call stands before && so that If-Range is taken off even when Range could not be.
  removed = RemoveRequestField(pfc, pHeaders, "If-Range:") && removed;
  if (!range) return;
  DebugOnlyMsg("OnPreProcHeaders: Range %s taken off the request (%s), the whole content comes",
               range->c_str(), removed ? "done" : "failed");
  if (range->empty()) return;
  auto* pRawData = static_cast<RawData*>(pfc->pFilterContext);
  if (pRawData == nullptr) {
    pRawData = new (std::nothrow) RawData();
    if (pRawData == nullptr) return;  // the client gets the whole content
    pfc->pFilterContext = pRawData;
  }
  // Kept even if the removal failed: a host that then answers with a part sends a 206, which
  // ClientRangeAnswer turns down by its status.
  pRawData->szClientRange = *range;
  pRawData->szClientIfRange = ifRange ? *ifRange : std::string();
  pRawData->bClientIfRange = ifRange.has_value();
}

std::optional<RangeAnswer> ClientRangeAnswer(const RawData* pRawData) {
  // Positions count within the whole body, so all of it must be held and none sent: a head already
  // with the client cannot become a 206. The head is read from the buffer's first byte, hence
  // dwHeadStart 0.
  if (pRawData->szClientRange.empty() || pRawData->dwBytesSent > 0 ||
      pRawData->dwStatusCode != 200 || pRawData->dwHeadStart != 0 || pRawData->ContentSize == 0 ||
      HeldBodyBytes(pRawData) != pRawData->ContentSize) {
    return std::nullopt;
  }
  const std::string_view head(reinterpret_cast<const char*>(pRawData->pBuffer),
                              pRawData->dwHeaderLength);
  const std::vector<HeadField> fields = ParseHeadFields(head);
  // With Transfer-Encoding the held bytes may carry chunk framing, which would shift the
  // positions; with Content-Range the body is itself only a part.
  if (HasField(fields, "Transfer-Encoding") || HasField(fields, "Content-Range")) {
    return std::nullopt;
  }
  if (pRawData->bClientIfRange && !IfRangeMatches(pRawData->szClientIfRange, fields)) {
    SessionDebugMsg(pRawData, "OnSendRawData: If-Range does not match, the whole content goes");
    return std::nullopt;
  }
  const std::optional<ByteRange> range = OneRange(pRawData->szClientRange, pRawData->ContentSize);
  if (!range) {
    SessionDebugMsg(pRawData, "OnSendRawData: no single range of the content in %s",
                    pRawData->szClientRange.c_str());
    return std::nullopt;
  }
  RangeAnswer answer;
  answer.dwFirst = static_cast<uint32_t>(range->first);
  answer.dwLength = static_cast<uint32_t>(range->last - range->first + 1);
  answer.szHead = std::string(head.substr(0, 8)) + " 206 Partial Content\r\n";
  for (const HeadField& field : fields) {
    if (FieldNameIs(field.szName, "Content-Length")) continue;
    answer.szHead.append(field.szName).append(": ").append(field.szValue).append("\r\n");
  }
  char tail[128];
  std::snprintf(
      tail, sizeof tail, "Content-Range: bytes %llu-%llu/%u\r\nContent-Length: %llu\r\n\r\n",
      static_cast<unsigned long long>(range->first), static_cast<unsigned long long>(range->last),
      pRawData->ContentSize, static_cast<unsigned long long>(answer.dwLength));
  answer.szHead += tail;
  SessionDebugMsg(pRawData, "OnSendRawData: bytes %llu-%llu of %u go out, as the client asked",
                  static_cast<unsigned long long>(range->first),
                  static_cast<unsigned long long>(range->last), pRawData->ContentSize);
  return answer;
}

// Works in place, without a second buffer, so the whole body must lie in pBuffer and not partly in
// a file. pRaw is changed only after the copy has succeeded.
bool AnswerClientRange(RawData* pRawData, HTTP_FILTER_RAW_DATA* pRaw) {
  const std::optional<RangeAnswer> answer = ClientRangeAnswer(pRawData);
  if (!answer) return false;
  const std::string& head = answer->szHead;
  const uint32_t length = answer->dwLength;
  // The new head goes right before the part; where the bytes before the part are fewer,
  // the part moves back to make room.
  const uint32_t partAt = pRawData->dwHeaderLength + answer->dwFirst;
  const uint32_t total = static_cast<uint32_t>(head.size() + length);
  const bool move = head.size() > partAt;
  // With an old head of 300 bytes, a new one of 350 and dwFirst 500, the part starts at 800 and
  // the answer at 450, so the part stays put. With dwFirst 0 the part starts at 300, too early for
  // the new head, and moves to 350.
  const uint32_t answerAt = move ? 0 : partAt - static_cast<uint32_t>(head.size());
  // Only a move can reach past the bytes already held, so only then must total fit the buffer and
  // its pages be committed first.
  if (move && (total > pRawData->dwBufferSize || !CommitPagesForCopy(pRawData, total))) {
    return false;
  }
  const bool copied = platform::Guarded(
      [&] {
        // The part moves first, because the new head is written over its old place. Source and
        // target may overlap, hence memmove.
        if (move) std::memmove(pRawData->pBuffer + head.size(), pRawData->pBuffer + partAt, length);
        std::memcpy(pRawData->pBuffer + answerAt, head.data(), head.size());
      },
      CopyFaultFilter, [] {});
  if (!copied) return false;
  pRaw->pvInData = pRawData->pBuffer + answerAt;
  pRaw->cbInData = total;
  pRaw->cbInBuffer = total;
  return true;
}
