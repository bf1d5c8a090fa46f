/*
 * Connects coroutines on the event loop with filters that call back while they block. A
 * notification method checks that a filter takes it, then awaits Call; meanwhile the filters may
 * come back in through WriteToClient, AddResponseHeaders or TrickleHeldResponse, which work on the
 * current request's output and fields. BeginRequest has to come first for each request, since it
 * resets what the previous one left.
 */
#include "host/common/filter_session.h"

#include <algorithm>
#include <cstring>

#include "platform/last_error.h"

namespace {

// The room a chunk for the filters has at least: they may let more out than came in.
constexpr size_t kRawRoom = 64 * 1024;

}  // namespace

// chain_ receives this object before pOutput_ and the later members are initialised, so its
// constructor must not call back into the session.
FilterSession::FilterSession(const std::vector<FilterModule>& modules, EventLoop& loop,
                             LoopCounters& counts)
    : loop_(loop), counts_(counts), chain_(modules, *this), trickle_(loop) {}

FilterSession::~FilterSession() = default;

void FilterSession::BeginRequest(bool bSecurePort, bool bResponseFields) {
  chain_.BeginRequest(bSecurePort);
  szResponseFields_.clear();
  bResponseFields_ = bResponseFields;
  bEndedRequest_ = false;
}

Task<ChainResult> FilterSession::PreprocHeaders(RequestHead& head) {
  ChainResult result;
  if (!chain_.Wants(SF_NOTIFY_PREPROC_HEADERS)) co_return result;
  // Set just around the call, so PreprocHead gives null during other notifications.
  pPreprocHead_ = &head;
  co_await Call([&] { result = chain_.PreprocHeaders(); });
  pPreprocHead_ = nullptr;
  co_return result;
}

Task<FilterSession::Delivered> FilterSession::Deliver(OutBytes data) {
  Delivered delivered;
  if (!chain_.Wants(SF_NOTIFY_SEND_RAW_DATA)) {
    delivered.bSent = pOutput_ != nullptr && co_await pOutput_->Send(data);
    co_return delivered;
  }
  // The filters see the pieces as one chunk, in a buffer they may change.
  const size_t cb = data.Size();
  // The buffer grows and is then reused: a first chunk of 10,000 bytes gets 65,536, one of 100,000
  // gets exactly that.
  if (cbRawBuffer_ < cb) {
    cbRawBuffer_ = std::max(cb, kRawRoom);
    rawBuffer_ = std::make_unique_for_overwrite<char[]>(cbRawBuffer_);
  }
  size_t cbAt = 0;
  for (std::string_view part : data.parts) {
    if (part.empty()) continue;
    memcpy(rawBuffer_.get() + cbAt, part.data(), part.size());
    cbAt += part.size();
  }
  HTTP_FILTER_RAW_DATA raw{};
  raw.pvInData = rawBuffer_.get();
  raw.cbInData = static_cast<DWORD>(cb);
  raw.cbInBuffer = static_cast<DWORD>(cbRawBuffer_);
  co_await Call([&] { delivered.result = chain_.SendRawData(raw); });
  // A filter may have changed pointer and length, so what is sent comes from raw, not from
  // rawBuffer_. With length 0 nothing goes out and bSent stays true, as the client is not gone.
  if (delivered.result.status != ChainStatus::Continue || raw.cbInData == 0) co_return delivered;
  delivered.bSent =
      pOutput_ != nullptr && co_await pOutput_->Send(std::string_view(
                                 static_cast<const char*>(raw.pvInData), raw.cbInData));
  co_return delivered;
}

Task<ChainResult> FilterSession::EndOfRequest() {
  ChainResult result;
  if (bEndedRequest_) co_return result;
  // Set before the await, so a second call made while the first is suspended does not notify
  // again.
  bEndedRequest_ = true;
  if (chain_.Wants(SF_NOTIFY_END_OF_REQUEST))
    co_await Call([&] { result = chain_.EndOfRequest(); });
  co_return result;
}

Task<void> FilterSession::EndOfNetSession() {
  if (chain_.Registered(SF_NOTIFY_END_OF_NET_SESSION))
    co_await Call([&] { chain_.EndOfNetSession(); });
}

void FilterSession::ReleaseBuffers() {
  rawBuffer_.reset();
  cbRawBuffer_ = 0;
}

bool FilterSession::WriteToClient(const char* p, size_t cb) {
  if (pOutput_ == nullptr) {
    SetLastError(ERROR_CONNECTION_ABORTED);
    return false;
  }
  return pOutput_->WriteFromCall(std::string_view(p, cb));
}

bool FilterSession::AddResponseHeaders(std::string_view lines) {
  if (!bResponseFields_) return false;
  szResponseFields_ += lines;
  // Ends an unfinished line, so that fields added later start on their own line; text that already
  // ends in a newline stays as it is.
  if (!szResponseFields_.empty() && szResponseFields_.back() != '\n') szResponseFields_ += "\r\n";
  return true;
}

BOOL FilterSession::TrickleHeldResponse(HTTP_FILTER_TRICKLE& request) {
  HeldTrickle::Sink* pSink = pOutput_ != nullptr ? pOutput_->Trickle() : nullptr;
  if (pSink == nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  return trickle_.Handle(request, *pSink);
}
