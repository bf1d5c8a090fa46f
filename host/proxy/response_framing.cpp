#include "host/proxy/response_framing.h"

#include "host/common/chunk_framing.h"

namespace {

// The end of a chunked body after a chunk's data, and a chunk's end alone.
constexpr std::string_view kChunkEndAndLastChunk = "\r\n0\r\n\r\n";
constexpr std::string_view kChunkEnd = kChunkEndAndLastChunk.substr(0, 2);

}  // namespace

void ResponseFraming::Reset() {
  mode_ = Mode::AsIs;
  filtered_.Reset();
  cbExpected_ = 0;
  bLastChunkSent_ = false;
}

bool ResponseFraming::ForResponse(bool bNoLength, bool bClientTakesChunks, bool bRawFilters) {
  if (!bNoLength) {
    mode_ = Mode::AsIs;
  } else if (!bClientTakesChunks) {
    mode_ = Mode::Close;
  } else if (bRawFilters) {
    mode_ = Mode::Filtered;
    filtered_.Arm();
  } else {
    mode_ = Mode::HostChunked;
  }
  return mode_ != Mode::Close;
}

OutBytes ResponseFraming::WithHead(std::string& head, std::string_view body, bool bLast) {
  if (mode_ != Mode::HostChunked) return {head, body};
  if (!body.empty()) AppendChunkSize(head, body.size());
  bLastChunkSent_ = bLast;
  if (body.empty()) return {head, bLast ? kLastChunk : std::string_view()};
  return {head, body, bLast ? kChunkEndAndLastChunk : kChunkEnd};
}

OutBytes ResponseFraming::Chunk(std::string_view piece, bool bLast) {
  sizeLine_.clear();
  AppendChunkSize(sizeLine_, piece.size());
  bLastChunkSent_ = bLast;
  return {sizeLine_, piece, bLast ? kChunkEndAndLastChunk : kChunkEnd};
}

std::string_view ResponseFraming::BodyEnded() {
  if (mode_ != Mode::HostChunked || bLastChunkSent_) return {};
  bLastChunkSent_ = true;
  return kLastChunk;
}

OutBytes ResponseFraming::FilterOutput(std::string_view piece) {
  return mode_ == Mode::Filtered ? filtered_.Frame(piece) : OutBytes(piece);
}

ResponseFraming::Ending ResponseFraming::End(bool bWhole, bool bClean, uint64_t cbSent) {
  Ending ending;
  switch (mode_) {
    case Mode::AsIs:
      // The connection stays only when the client got exactly the response it expects.
      ending.bEnds = cbSent == cbExpected_;
      break;
    case Mode::HostChunked:
      ending.bEnds = bLastChunkSent_;
      break;
    case Mode::Filtered: {
      // The filters' output has ended. Chunked, it gets its last chunk only when the
      // response ended as it should: after a cut or a failure the client must see the
      // response cut short. Output that is not chunked ends by closing.
      std::string_view held = filtered_.Flush();
      ending.bEnds = filtered_.Chunked() && bWhole && bClean;
      ending.out = {held, ending.bEnds ? kLastChunk : std::string_view()};
      break;
    }
    case Mode::Close:
      break;
  }
  return ending;
}
