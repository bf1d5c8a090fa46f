/*
 * Finds where a head ends in bytes that may still be arriving, then splits a complete head into
 * its start line and fields. SplitHead expects exactly the stretch FindHeadEnd measures: bytes
 * after the empty line make it fail, as does a missing empty line. Its outputs are filled while it
 * parses, so after false they may hold part of the head.
 */
#include "host/icap/head_lines.h"

namespace {

// Control characters other than a tab have no place in a start line or a value.
bool HasControl(std::string_view text) {
  // Unsigned, because where char is signed the bytes from 128 up would be negative and count as
  // control characters.
  for (unsigned char c : text) {
    if ((c < 32 && c != '\t') || c == 127) return true;
  }
  return false;
}

std::string_view Trim(std::string_view text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

}  // namespace

size_t FindHeadEnd(std::string_view data) {
  size_t at = 0;
  while (at < data.size()) {
    size_t lf = data.find('\n', at);
    if (lf == std::string_view::npos) return std::string_view::npos;
    size_t cbLine = lf - at;
    // "A\r\n\r\n": the first line has cbLine 2, the second starts at 3 with its LF at 4, so cbLine
    // is 1 and the length returned is 5. An empty first line ends the head too; SplitHead then
    // refuses it for want of a start line.
    if (cbLine == 0 || (cbLine == 1 && data[at] == '\r')) return lf + 1;
    at = lf + 1;
  }
  return std::string_view::npos;
}

bool SplitHead(std::string_view head, std::string& szStartLine, HeaderFields& fields,
               std::string& szError) {
  fields.clear();
  std::string_view rest = head;
  bool bEnded = false;  // the empty line came
  // Returns an empty view both for an empty line and for a line without its LF; only bEnded, set
  // for the former, tells them apart.
  auto takeLine = [&] {
    size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) {
      rest = {};
      return std::string_view();
    }
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    bEnded = line.empty();
    return line;
  };
  std::string_view start = takeLine();
  if (start.empty()) {
    szError = bEnded && rest.empty() ? "the head has no start line"
                                     : "the head does not end in an empty line where it should";
    return false;
  }
  if (HasControl(start)) {
    szError = "the start line holds control characters";
    return false;
  }
  szStartLine = start;
  fields.reserve(16);
  for (;;) {
    if (rest.empty()) {
      szError = "the head does not end in an empty line where it should";
      return false;
    }
    std::string_view line = takeLine();
    if (bEnded) break;
    if (line.empty()) {
      szError = "the head does not end in an empty line where it should";
      return false;
    }
    // Tested ahead of the colon, so that the reason given is the folding and not a bad field name.
    if (line.front() == ' ' || line.front() == '\t') {
      szError = "a header field is folded over two lines";
      return false;
    }
    // Only the first colon separates: "Host: a:81" gives the value "a:81".
    size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    if (colon == std::string_view::npos || !IsTokenText(name)) {
      // Quotes at most 80 bytes, which bounds the message however long the line is.
      szError = "a header line is not a field: \"" + std::string(line.substr(0, 80)) + "\"";
      return false;
    }
    std::string_view value = Trim(line.substr(colon + 1));
    if (HasControl(value)) {
      szError = "the field " + std::string(name) + " holds control characters";
      return false;
    }
    fields.push_back({std::string(name), std::string(value)});
  }
  // The head ends at its first empty line.
  if (!rest.empty()) {
    szError = "the head does not end in an empty line where it should";
    return false;
  }
  return true;
}
