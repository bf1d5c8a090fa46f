/*
 * Feeds the stream's buffered bytes to the chunk decoder and hands on the content, keeping the
 * preview apart from the rest. Start sets up each message; Read and Skip go no further than the
 * end of the preview or of the body, and Continue opens the rest after a preview that ended
 * without ieof. Ok from Read can mean content or an end, so a caller looks at the state to tell
 * them apart.
 */
#include "host/icap/body_reader.h"

void BodyReader::Start(bool bBody, bool bPreview) {
  // A new decoder, not Restart, because Restart keeps the content count that the preview limit is
  // checked against.
  chunks_ = ChunkedBody();
  bEndedInPreview_ = false;
  szError_.clear();
  state_ = !bBody ? State::Ended : bPreview ? State::Preview : State::Rest;
}

void BodyReader::Continue() {
  if (state_ != State::PreviewEnded) return;
  chunks_.Restart();
  state_ = State::Rest;
}

BodyReader::Status BodyReader::Read(std::string& out, size_t cbMax) {
  size_t cbBefore = out.size();
  while (state_ == State::Preview || state_ == State::Rest) {
    // The limit shrinks by what this call has appended: with cbMax 100 and 60 appended, the next
    // step gives at most 40.
    ChunkedBody::Step step = chunks_.Next(stream_.Data(), cbMax - (out.size() - cbBefore));
    stream_.Consume(step.cbUsed);
    switch (step.event) {
      case ChunkedBody::Event::Data:
        out.append(step.data);
        if (state_ == State::Preview && chunks_.ContentBytes() > cbMaxPreview_) {
          szError_ = "the preview is larger than " + std::to_string(cbMaxPreview_) + " bytes";
          return Status::Malformed;
        }
        if (out.size() - cbBefore >= cbMax) return Status::Ok;
        continue;
      case ChunkedBody::Event::End:
        if (state_ == State::Preview && !chunks_.Ieof()) {
          state_ = State::PreviewEnded;
        } else {
          bEndedInPreview_ = state_ == State::Preview;
          state_ = State::Ended;
        }
        return Status::Ok;
      case ChunkedBody::Event::Error:
        szError_ = chunks_.ErrorText();
        return Status::Malformed;
      case ChunkedBody::Event::NeedMore:
        break;
    }
    // Content in hand is returned before any wait, so a slow client does not hold back bytes that
    // have come.
    if (out.size() > cbBefore) return Status::Ok;
    IoResult got = stream_.Fill(dwTimeoutMs_, stopFd_);
    switch (got.status) {
      case IoStatus::Ok:
        continue;
      case IoStatus::Eof:
        szError_ = "the connection ended inside the encapsulated body";
        return Status::CutOff;
      case IoStatus::TimedOut:
        szError_ = "the encapsulated body did not go on within the time-out";
        return Status::TimedOut;
      case IoStatus::Stopped:
        return Status::Stopped;
      default:
        szError_ = "the connection failed inside the encapsulated body";
        return Status::Failed;
    }
  }
  return Status::Ok;
}

BodyReader::Status BodyReader::Skip() {
  std::string scratch;
  while (state_ == State::Preview || state_ == State::Rest) {
    scratch.clear();
    Status status = Read(scratch, 64 * 1024);
    if (status != Status::Ok) return status;
  }
  return Status::Ok;
}
