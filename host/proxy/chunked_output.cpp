/*
 * Gives a response without a body length chunked framing while it streams through. Arm makes it
 * hold bytes until the head is complete; the head then decides between chunking and passing
 * everything unchanged, and that choice stays until Reset or Arm. Results may refer to the
 * caller's piece, held_ or prefix_, so they must be sent before the next call.
 */
#include "host/proxy/chunked_output.h"

#include "host/common/header_fields.h"
#include "host/proxy/message_parser.h"

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kChunkEnd = "\r\n";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool MayAddChunkedCoding(std::string_view head) {
  if (head.size() < kHeadEnd.size() || !head.ends_with(kHeadEnd)) return false;
  head.remove_suffix(2);  // every line, the status line too, ends with CRLF
  // "HTTP/1.1 NNN" and a reason phrase or nothing.
  size_t lineEnd = head.find("\r\n");
  std::string_view status = head.substr(0, lineEnd);
  if (status.find_first_of("\r\n") != std::string_view::npos || status.size() < 12 ||
      !status.starts_with("HTTP/1.1 ") || !IsDigit(status[9]) || !IsDigit(status[10]) ||
      !IsDigit(status[11]) || (status.size() > 12 && status[12] != ' '))
    return false;
  unsigned uStatus =
      static_cast<unsigned>((status[9] - '0') * 100 + (status[10] - '0') * 10 + (status[11] - '0'));
  // These statuses carry no body, so there is nothing to frame.
  if (uStatus < 200 || uStatus == 204 || uStatus == 304) return false;
  for (size_t at = lineEnd + 2; at < head.size();) {
    size_t end = head.find("\r\n", at);
    std::string_view line = head.substr(at, end - at);
    at = end + 2;
    if (line.find_first_of("\r\n") != std::string_view::npos) return false;
    size_t colon = line.find(':');
    // A line without a name, such as a folded continuation lacking a colon, makes the head unfit
    // for change, and it passes as it came.
    if (colon == 0 || colon == std::string_view::npos) return false;
    std::string_view name = line.substr(0, colon);
    if (!IsTokenText(name)) return false;
    if (EqualsNoCase(name, "Content-Length") || EqualsNoCase(name, "Transfer-Encoding"))
      return false;
  }
  return true;
}

void ChunkedOutput::Reset() {
  mode_ = Mode::Off;
  held_.clear();
}

void ChunkedOutput::Arm() {
  mode_ = Mode::Head;
  held_.clear();
}

void ChunkedOutput::Release() {
  // Assigning new strings gives the memory back, where clear would keep the capacity.
  held_ = std::string();
  prefix_ = std::string();
}

OutBytes ChunkedOutput::Frame(std::string_view piece) {
  switch (mode_) {
    case Mode::Off:
      return piece;
    case Mode::AsIs:
      held_.clear();  // sent by the call before
      return piece;
    case Mode::Chunked:
      held_.clear();
      // A chunk of size 0 would tell the peer that the body has ended.
      if (piece.empty()) return {};
      prefix_.clear();
      AppendChunkSize(prefix_, piece.size());
      return {prefix_, piece, kChunkEnd};
    case Mode::Head:
      break;
  }
  if (held_.empty()) {
    size_t end = piece.find(kHeadEnd);
    if (end != std::string_view::npos) return DecideHead(piece, end + kHeadEnd.size());
    held_.assign(piece);
  } else {
    // The head's end may straddle the pieces.
    size_t from = held_.size() < 3 ? 0 : held_.size() - 3;
    held_ += piece;
    size_t end = held_.find(kHeadEnd, from);
    if (end != std::string::npos) return DecideHead(held_, end + kHeadEnd.size());
  }
  // Nothing is sent while the head is incomplete; the limit bounds what is held.
  if (held_.size() <= kHeaderLimit) return {};
  // No head the host would read: the bytes go as they are.
  mode_ = Mode::AsIs;
  return std::string_view(held_);
}

OutBytes ChunkedOutput::DecideHead(std::string_view data, size_t cbHead) {
  std::string_view head = data.substr(0, cbHead);
  if (!MayAddChunkedCoding(head)) {
    mode_ = Mode::AsIs;
    return data;
  }
  mode_ = Mode::Chunked;
  std::string_view body = data.substr(cbHead);
  // Drops the blank line but keeps the last field's CRLF: of the 19 bytes of "HTTP/1.1 200
  // OK\r\n\r\n", 17 stay and the new field follows them.
  prefix_.assign(head.substr(0, head.size() - 2));
  prefix_ += "Transfer-Encoding: chunked\r\n\r\n";
  if (body.empty()) return std::string_view(prefix_);
  AppendChunkSize(prefix_, body.size());
  return {prefix_, body, kChunkEnd};
}

std::string_view ChunkedOutput::Flush() {
  // Only an undecided head has unsent bytes; in the other modes Frame has already handed out what
  // held_ contains.
  if (mode_ != Mode::Head) return {};
  mode_ = Mode::AsIs;
  return held_;
}
