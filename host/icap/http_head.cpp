/*
 * Converts between the bytes of an HTTP head and its parsed form, and derives the absolute URI
 * from a request. Both parsers let SplitHead fill the fields before they check the start line, so
 * out is usable only after true. The version travels as 10 or 11, and the formatters write
 * anything but 10 as HTTP/1.1.
 */
#include "host/icap/http_head.h"

#include "host/icap/head_lines.h"

namespace {

// "HTTP/1.0" or "HTTP/1.1".
bool ParseVersion(std::string_view text, int& iVersion) {
  if (text == "HTTP/1.1") {
    iVersion = 11;
    return true;
  }
  if (text == "HTTP/1.0") {
    iVersion = 10;
    return true;
  }
  return false;
}

const char* VersionText(int iVersion) { return iVersion == 10 ? "HTTP/1.0" : "HTTP/1.1"; }

}  // namespace

bool ParseHttpRequestHead(std::string_view head, RequestHead& out, std::string& szError) {
  std::string szLine;
  if (!SplitHead(head, szLine, out.fields, szError)) return false;
  // Exactly two blanks are allowed. "GET /a HTTP/1.1" has them at 3 and 6, so the target is the 2
  // bytes from 4 and the version starts at 7.
  size_t sp1 = szLine.find(' ');
  size_t sp2 = sp1 == std::string::npos ? std::string::npos : szLine.find(' ', sp1 + 1);
  if (sp2 == std::string::npos || szLine.find(' ', sp2 + 1) != std::string::npos ||
      !ParseVersion(std::string_view(szLine).substr(sp2 + 1), out.iVersion)) {
    szError = "the encapsulated request line is not \"METHOD target HTTP/1.x\"";
    return false;
  }
  out.szMethod = szLine.substr(0, sp1);
  out.szTarget = szLine.substr(sp1 + 1, sp2 - sp1 - 1);
  // "GET  HTTP/1.1" gets this far with an empty target. AbsoluteTarget relies on the refusal, as
  // it reads the target's first character.
  if (!IsTokenText(out.szMethod) || out.szTarget.empty()) {
    szError = "the encapsulated request line is not \"METHOD target HTTP/1.x\"";
    return false;
  }
  return true;
}

bool ParseHttpResponseHead(std::string_view head, ResponseHead& out, std::string& szError) {
  std::string szLine;
  if (!SplitHead(head, szLine, out.fields, szError)) return false;
  // "HTTP/1.1 200 OK"; the reason may be empty, and then its blank may be missing.
  std::string_view line = szLine;
  // 12 is 8 for the version, a blank and three digits. The size test comes first because the later
  // ones index into the line; "HTTP/1.1 2000" fails as its byte 12 is no blank.
  bool bShape = line.size() >= 12 && ParseVersion(line.substr(0, 8), out.iVersion) &&
                line[8] == ' ' && (line.size() == 12 || line[12] == ' ');
  unsigned uStatus = 0;
  // "200" builds up as 2, 20, 200. A character that is no digit spoils the sum, but bShape then
  // ends the loop and the line is refused.
  for (size_t i = 9; bShape && i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') bShape = false;
    uStatus = uStatus * 10 + static_cast<unsigned>(line[i] - '0');
  }
  if (!bShape || uStatus < 100) {
    szError = "the encapsulated status line is not \"HTTP/1.x code reason\"";
    return false;
  }
  out.uStatus = uStatus;
  // Byte 12 is the blank, so a reason starts at 13.
  out.szReason = line.size() > 13 ? std::string(line.substr(13)) : std::string();
  return true;
}

std::string FormatRequestHead(const RequestHead& head) {
  std::string out;
  // Besides method, target and fields a head takes 14 bytes: two blanks, 8 for the version and two
  // line ends.
  out.reserve(head.szMethod.size() + head.szTarget.size() + 16 + FieldsSize(head.fields));
  out += head.szMethod;
  out += ' ';
  out += head.szTarget;
  out += ' ';
  out += VersionText(head.iVersion);
  out += "\r\n";
  AppendFields(out, head.fields);
  out += "\r\n";
  return out;
}

std::string FormatResponseHead(const ResponseHead& head, std::string_view extraFields) {
  std::string out;
  out.reserve(head.szReason.size() + extraFields.size() + 20 + FieldsSize(head.fields));
  out += VersionText(head.iVersion);
  out += ' ';
  out += std::to_string(head.uStatus);
  // Written even before an empty reason; ParseHttpResponseHead accepts the line with or without
  // it.
  out += ' ';
  out += head.szReason;
  out += "\r\n";
  AppendFields(out, head.fields);
  // Goes in unchecked, so each line must bring its own CRLF or it would run into the empty line.
  out += extraFields;
  out += "\r\n";
  return out;
}

std::string AbsoluteTarget(const RequestHead& head) {
  // Other forms, such as "example.com:443" or "*", pass through unchanged. A path without a usable
  // Host stays a bare path.
  if (head.szTarget.front() != '/') return head.szTarget;
  const HeaderField* pHost = FindField(head.fields, "Host");
  if (pHost == nullptr || pHost->szValue.empty()) return head.szTarget;
  return "http://" + pHost->szValue + head.szTarget;
}

bool IsSecureRequest(std::string_view absoluteUri) {
  constexpr std::string_view kScheme = "https://";
  return absoluteUri.size() >= kScheme.size() &&
         EqualsNoCase(absoluteUri.substr(0, kScheme.size()), kScheme);
}
