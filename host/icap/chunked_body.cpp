#include "host/icap/chunked_body.h"

#include "host/common/header_fields.h"
#include "host/icap/head_lines.h"

namespace {

// The longest chunk-size line (size and extensions) and the largest trailer.
constexpr size_t kMaxSizeLine = 4096;
constexpr size_t kMaxTrailer = 16 * 1024;
// No chunk is larger than this (a size of more hex digits is refused).
constexpr uint64_t kMaxChunk = uint64_t(1) << 40;

// Gives -1 for a character that is no hex digit, which is how ParseSizeLine finds the end of the
// size.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The run of characters at line[i] up to a blank, ";" or "=" (or the line's end).
std::string_view WordAt(std::string_view line, size_t i) {
  size_t end = line.find_first_of(" \t;=", i);
  return line.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
}

// Moves i past the quoted string at line[i] == '"', quoted pairs included; false
// for one that does not end or holds a character a quoted string may not.
bool SkipQuotedString(std::string_view line, size_t& i) {
  for (++i; i < line.size(); ++i) {
    auto c = static_cast<unsigned char>(line[i]);
    if (c == '"') {
      ++i;
      return true;
    }
    if (c == '\\') {
      if (++i == line.size()) return false;
      c = static_cast<unsigned char>(line[i]);
    }
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return false;
}

// The line at the start of in without its line end, and the bytes it takes with
// it; false while the line end has not arrived.
bool PeekLine(std::string_view in, std::string_view& line, size_t& cbUsed) {
  size_t lf = in.find('\n');
  if (lf == std::string_view::npos) return false;
  line = in.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  cbUsed = lf + 1;
  return true;
}

}  // namespace

void ChunkedBody::Restart() {
  state_ = State::Size;
  cbChunkLeft_ = 0;
  cbTrailer_ = 0;
  bIeof_ = false;
  szError_.clear();
}

ChunkedBody::Step ChunkedBody::Fail(std::string szWhy) {
  state_ = State::Failed;
  szError_ = std::move(szWhy);
  return {Event::Error, 0, {}};
}

bool ChunkedBody::ParseSizeLine(std::string_view line) {
  size_t i = 0;
  uint64_t size = 0;
  while (i < line.size() && HexValue(line[i]) >= 0) {
    size = size * 16 + static_cast<uint64_t>(HexValue(line[i]));
    if (size > kMaxChunk) {
      szError_ = "a chunk is too large";
      return false;
    }
    ++i;
  }
  if (i == 0) {
    szError_ = "a chunk does not start with its size";
    return false;
  }
  // Extensions: *( ";" name [ "=" ( token / quoted-string ) ] ), blanks allowed
  // around each part.
  auto skipBlanks = [&] {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  };
  skipBlanks();
  if (i < line.size() && line[i] != ';') {
    szError_ = "a chunk size is followed by \"" + std::string(line.substr(i, 20)) + "\"";
    return false;
  }
  bool bIeof = false;
  while (i < line.size()) {  // at a ";"
    ++i;
    skipBlanks();
    std::string_view name = WordAt(line, i);
    i += name.size();
    bool bValid = IsTokenText(name);
    skipBlanks();
    if (bValid && i < line.size() && line[i] == '=') {
      ++i;
      skipBlanks();
      if (i < line.size() && line[i] == '"') {
        bValid = SkipQuotedString(line, i);
      } else {
        std::string_view value = WordAt(line, i);
        i += value.size();
        bValid = IsTokenText(value);
      }
      skipBlanks();
    }
    if (!bValid || (i < line.size() && line[i] != ';')) {
      szError_ = "a chunk extension is malformed";
      return false;
    }
    if (EqualsNoCase(name, "ieof")) bIeof = true;
  }
  cbChunkLeft_ = size;
  // ieof counts on the last chunk only, where it marks the end of the whole body.
  bIeof_ = size == 0 && bIeof;
  return true;
}

// Passes over framing until there is content, an end, an error or a lack of bytes, and counts that
// framing in cbUsed. For "5\r\nhello\r\n" the first step is Data with "hello" and cbUsed 3 + 5 =
// 8; the line end after it is taken by the next call.
ChunkedBody::Step ChunkedBody::Next(std::string_view in, size_t cbMaxData) {
  size_t used = 0;
  for (;;) {
    std::string_view rest = in.substr(used);
    std::string_view line;
    size_t cbLine = 0;
    switch (state_) {
      case State::Failed:
        return {Event::Error, used, {}};
      case State::Done:
        return {Event::End, used, {}};
      case State::Data: {
        if (rest.empty() || cbMaxData == 0) return {Event::NeedMore, used, {}};
        // The 64-bit count is narrowed only when it is no larger than rest.size(), so the cast
        // loses nothing.
        size_t cb = rest.size() < cbChunkLeft_ ? rest.size() : static_cast<size_t>(cbChunkLeft_);
        if (cb > cbMaxData) cb = cbMaxData;
        cbChunkLeft_ -= cb;
        cbContent_ += cb;
        if (cbChunkLeft_ == 0) state_ = State::DataEnd;
        return {Event::Data, used + cb, rest.substr(0, cb)};
      }
      case State::Size:
        // A wrong first byte is refused at once instead of waiting for a line end that may not
        // come.
        if (!rest.empty() && HexValue(rest.front()) < 0)
          return Fail("a chunk does not start with its size");
        if (!PeekLine(rest, line, cbLine)) {
          if (rest.size() > kMaxSizeLine) return Fail("a chunk-size line is too long");
          return {Event::NeedMore, used, {}};
        }
        if (cbLine > kMaxSizeLine) return Fail("a chunk-size line is too long");
        if (!ParseSizeLine(line)) return Fail(szError_);
        used += cbLine;
        // A chunk of size 0 is the last one: it has no data, and the trailer follows its size line
        // directly.
        state_ = cbChunkLeft_ == 0 ? State::Trailer : State::Data;
        continue;
      case State::DataEnd:
        if (!PeekLine(rest, line, cbLine)) {
          // A single byte may be the CR of a line end cut in two, so it waits; two bytes without
          // an LF cannot be a line end.
          if (rest.size() >= 2) return Fail("a chunk's data is longer than its size");
          return {Event::NeedMore, used, {}};
        }
        if (!line.empty()) return Fail("a chunk's data is longer than its size");
        used += cbLine;
        state_ = State::Size;
        continue;
      case State::Trailer:
        if (!PeekLine(rest, line, cbLine)) {
          // Taken and waiting bytes count together, so one long line without an LF meets the limit
          // too.
          if (cbTrailer_ + rest.size() > kMaxTrailer) return Fail("the trailer is too large");
          return {Event::NeedMore, used, {}};
        }
        used += cbLine;
        cbTrailer_ += cbLine;
        if (cbTrailer_ > kMaxTrailer) return Fail("the trailer is too large");
        if (line.empty()) {
          state_ = State::Done;
          return {Event::End, used, {}};
        }
        if (line.find(':') == std::string_view::npos ||
            !IsTokenText(line.substr(0, line.find(':'))))
          return Fail("a trailer line is not a field");
        continue;
    }
  }
}
