/*
 * Decides whether the end of a request's body can be told, and tidies the Content-Length fields
 * when it can. The first pass gathers the codings of every Transfer-Encoding field and judges them
 * as one list; the second compares the Content-Length values. The first fault found is returned at
 * once, so the head is changed only for a request that passes.
 */
#include "host/proxy/request_framing.h"

#include <vector>

namespace {

bool IsKnownCoding(std::string_view coding) {
  for (const char* szKnown : {"chunked", "gzip", "x-gzip", "deflate", "compress", "x-compress"}) {
    if (EqualsNoCase(coding, szKnown)) return true;
  }
  return false;
}

}  // namespace

FramingVerdict CheckRequestFraming(RequestHead& head) {
  std::vector<std::string> codings;
  bool bTransferEncoding = false;
  for (const HeaderField& field : head.fields) {
    if (!EqualsNoCase(field.szName, "Transfer-Encoding")) continue;
    bTransferEncoding = true;
    for (std::string_view item : ListTokens(field.szValue)) {
      // Parameters of a coding do not change which coding it is.
      std::string_view coding = item.substr(0, item.find(';'));
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
        coding.remove_suffix(1);
      codings.emplace_back(coding);
    }
  }
  if (bTransferEncoding) {
    if (head.iVersion < 11) return {400, "Transfer-Encoding in an HTTP/1.0 request"};
    for (const std::string& coding : codings) {
      if (!IsKnownCoding(coding)) return {501, "unknown transfer coding \"" + coding + "\""};
    }
    // The empty test must come first, as back() needs an element. "gzip" alone ends here with 400;
    // "gzip" followed by "chunked" gets past and meets the 501 below.
    if (codings.empty() || !EqualsNoCase(codings.back(), "chunked"))
      return {400, "the final transfer coding of the request is not chunked"};
    if (codings.size() > 1)
      return {501, "transfer codings other than chunked are not supported in requests"};
  }

  std::string szLength;
  size_t cLengthFields = 0;
  for (const HeaderField& field : head.fields) {
    if (!EqualsNoCase(field.szName, "Content-Length")) continue;
    ++cLengthFields;
    for (std::string_view value : ListTokens(field.szValue)) {
      // The first value becomes the measure for the rest. They are compared as text, so "5" and
      // "05" differ.
      if (szLength.empty()) szLength = value;
      if (value != szLength) return {400, "the request has differing Content-Length values"};
    }
  }
  if (cLengthFields > 1 ||
      (cLengthFields == 1 && FindField(head.fields, "Content-Length")->szValue != szLength)) {
    // One field with the one value, where the first stood.
    bool bFirst = true;
    // Two fields of "5" leave the first in place and erase the second.
    std::erase_if(head.fields, [&](HeaderField& field) {
      if (!EqualsNoCase(field.szName, "Content-Length")) return false;
      if (!bFirst) return true;
      bFirst = false;
      field.szValue = szLength;
      return false;
    });
  }
  return {};
}
