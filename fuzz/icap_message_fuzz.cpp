// An ICAP request as icapd reads it, on any bytes: the head, Encapsulated, the
// encapsulated HTTP heads and the chunked body. No fault, no leak, and the body
// decodes to the same content and the same end whether its bytes come at once or
// in pieces.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/icap/chunked_body.h"
#include "host/icap/head_lines.h"
#include "host/icap/http_head.h"
#include "host/icap/icap_request.h"

namespace {

struct Decoded {
  std::string content;
  ChunkedBody::Event end = ChunkedBody::Event::NeedMore;  // End, Error, or cut off
  bool bIeof = false;
  size_t cbUsed = 0;
};

// Decodes body, handing the decoder at most cbPiece more bytes at a time and at most
// cbData content bytes per step.
Decoded Decode(std::string_view body, size_t cbPiece, size_t cbData) {
  ChunkedBody chunks;
  Decoded out;
  size_t fed = 0;
  for (;;) {
    std::string_view in = body.substr(out.cbUsed, fed - out.cbUsed);
    ChunkedBody::Step step = chunks.Next(in, cbData);
    if (step.cbUsed > in.size()) __builtin_trap();
    out.content.append(step.data);
    out.cbUsed += step.cbUsed;
    if (step.event == ChunkedBody::Event::Data) {
      if (step.data.empty() || step.data.size() > cbData) __builtin_trap();
      continue;
    }
    if (step.event != ChunkedBody::Event::NeedMore) {
      out.end = step.event;
      out.bIeof = chunks.Ieof();
      if (chunks.ContentBytes() != out.content.size()) __builtin_trap();
      return out;
    }
    if (fed == body.size()) return out;
    fed = std::min(body.size(), fed + cbPiece);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t cbPiece = 1 + data[0] % 16;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  size_t cbHead = FindHeadEnd(bytes);
  std::string_view rest = bytes;
  std::optional<Encapsulated> enc;
  if (cbHead != std::string_view::npos) {
    IcapRequestHead head;
    std::string szError;
    unsigned uStatus = ParseIcapRequestHead(bytes.substr(0, cbHead), head, szError);
    if (uStatus != 0 && szError.empty()) __builtin_trap();
    rest = bytes.substr(cbHead);
    const HeaderField* pField = FindField(head.fields, "Encapsulated");
    Encapsulated parsed;
    if (uStatus == 0 && pField != nullptr &&
        ParseEncapsulated(pField->szValue, head.method, parsed, szError)) {
      if (parsed.reqHdr && *parsed.reqHdr != 0) __builtin_trap();
      enc = parsed;
    }
    std::optional<uint64_t> preview;
    ReadPreview(head.fields, preview, szError);
    Allows204(head.fields);
  }
  // The encapsulated heads, where Encapsulated puts them.
  if (enc && enc->bodyOffset <= rest.size()) {
    std::string_view heads = rest.substr(0, enc->bodyOffset);
    std::string szError;
    size_t resAt = enc->resHdr.value_or(heads.size());
    if (enc->reqHdr) {
      RequestHead request;
      if (ParseHttpRequestHead(heads.substr(0, resAt), request, szError)) {
        RequestHead again;
        if (!ParseHttpRequestHead(FormatRequestHead(request), again, szError)) __builtin_trap();
        AbsoluteTarget(request);
      }
    }
    if (enc->resHdr) {
      ResponseHead response;
      if (ParseHttpResponseHead(heads.substr(resAt), response, szError)) {
        ResponseHead again;
        if (!ParseHttpResponseHead(FormatResponseHead(response), again, szError) ||
            again.uStatus != response.uStatus)
          __builtin_trap();
      }
    }
    rest = rest.substr(enc->bodyOffset);
  }

  // The body, at once and in pieces.
  Decoded whole = Decode(rest, rest.size() + 1, SIZE_MAX);
  Decoded pieces = Decode(rest, cbPiece, 1 + cbPiece * 7);
  if (whole.end != pieces.end || whole.bIeof != pieces.bIeof) __builtin_trap();
  if (whole.end == ChunkedBody::Event::End &&
      (whole.content != pieces.content || whole.cbUsed != pieces.cbUsed))
    __builtin_trap();
  return 0;
}
