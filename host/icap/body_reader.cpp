/*
 * Alternates between decoding what in_ already holds and one timed read of the connection, until
 * there is content, a change of state or an error to report. Start sets the state for a message,
 * Read and Skip advance it, and Continue leads from PreviewEnded to Rest. In PreviewEnded and
 * Ended, Read and Skip return Ok at once, so a caller has to look at state() to know when to stop.
 */
#include "host/icap/body_reader.h"

void BodyReader::Start(bool bBody, bool bPreview) {
  chunks_ = ChunkedBody();
  bEndedInPreview_ = false;
  szError_.clear();
  state_ = !bBody ? State::Ended : bPreview ? State::Preview : State::Rest;
}

void BodyReader::Continue() {
  if (state_ != State::PreviewEnded) return;
  // The decoder is still in its Done state from the preview; without Restart, Next would report
  // End again at once and the rest would never be read.
  chunks_.Restart();
  state_ = State::Rest;
}

Task<BodyReader::Status> BodyReader::Read(std::string& out, size_t cbMax) {
  size_t cbBefore = out.size();
  while (state_ == State::Preview || state_ == State::Rest) {
    ChunkedBody::Step step = chunks_.Next(in_.Data(), cbMax - (out.size() - cbBefore));
    in_.Consume(step.cbUsed);
    switch (step.event) {
      case ChunkedBody::Event::Data:
        out.append(step.data);
        // ContentBytes adds up over all chunks of the preview: with a limit of 1024, chunks of
        // 1000 and 24 bytes pass, and one byte more fails.
        if (state_ == State::Preview && chunks_.ContentBytes() > cbMaxPreview_) {
          szError_ = "the preview is larger than " + std::to_string(cbMaxPreview_) + " bytes";
          co_return Status::Malformed;
        }
        if (out.size() - cbBefore >= cbMax) co_return Status::Ok;
        continue;
      case ChunkedBody::Event::End:
        if (state_ == State::Preview && !chunks_.Ieof()) {
          state_ = State::PreviewEnded;
        } else {
          bEndedInPreview_ = state_ == State::Preview;
          state_ = State::Ended;
        }
        co_return Status::Ok;
      case ChunkedBody::Event::Error:
        szError_ = chunks_.ErrorText();
        co_return Status::Malformed;
      case ChunkedBody::Event::NeedMore:
        break;
    }
    // NeedMore leaves only the switch. Content already decoded is handed over before the next
    // wait, so a slow client does not hold it back.
    if (out.size() > cbBefore) co_return Status::Ok;
    IoResult got = co_await io_.Read(stream_, in_, dwTimeoutMs_);
    switch (got.status) {
      case IoStatus::Ok:
        continue;
      case IoStatus::Eof:
        szError_ = "the connection ended inside the encapsulated body";
        co_return Status::CutOff;
      case IoStatus::TimedOut:
        szError_ = "the encapsulated body did not go on within the time-out";
        co_return Status::TimedOut;
      case IoStatus::Stopped:
        // The one failure that sets no error text.
        co_return Status::Stopped;
      default:
        szError_ = "the connection failed inside the encapsulated body";
        co_return Status::Failed;
    }
  }
  co_return Status::Ok;
}

Task<BodyReader::Status> BodyReader::Skip() {
  std::string scratch;
  while (state_ == State::Preview || state_ == State::Rest) {
    // Emptied each round, so a body of any length is dropped in pieces of at most 64 KiB.
    scratch.clear();
    Status status = co_await Read(scratch, 64 * 1024);
    if (status != Status::Ok) co_return status;
  }
  co_return Status::Ok;
}
