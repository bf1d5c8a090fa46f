// REQMOD and RESPMOD: the encapsulated request and response through the filters,
// as webproxy hands them a request and its response, with the end of the ICAP
// message as the end of the request.
#include <cstring>

#include "host/common/hop_by_hop.h"
#include "host/common/host_log.h"
#include "host/icap/head_lines.h"
#include "host/icap/icap_connection.h"
#include "host/icap/icap_response.h"
#include "platform/last_error.h"

namespace {

bool SameRequest(const RequestHead& a, const RequestHead& b) {
  if (a.szMethod != b.szMethod || a.szTarget != b.szTarget || a.iVersion != b.iVersion ||
      a.fields.size() != b.fields.size())
    return false;
  for (size_t i = 0; i < a.fields.size(); ++i) {
    if (a.fields[i].szName != b.fields[i].szName || a.fields[i].szValue != b.fields[i].szValue)
      return false;
  }
  return true;
}

// Of two results the one that ends the request harder.
ChainResult Worse(const ChainResult& a, const ChainResult& b) {
  return static_cast<int>(b.status) > static_cast<int>(a.status) ? b : a;
}

std::string FilterErrorText(const ChainResult& result) {
  return "the filter " + result.szFilter +
         " ended the request with an error: " + SystemMessageText(result.dwLastError) + " (" +
         std::to_string(result.dwLastError) + ")";
}

}  // namespace

IcapConnection::Next IcapConnection::Reqmod(const IcapRequestHead& icap, const Encapsulated& enc,
                                            std::string_view heads) {
  RequestHead request;
  std::string szError;
  std::optional<uint64_t> preview;
  if (!ParseHttpRequestHead(heads, request, szError) || !ReadPreview(icap.fields, preview, szError))
    return Error(400, szError);
  tx_.bAllow204 = Allows204(icap.fields);
  body_.Start(enc.body == BodyKind::Request, preview.has_value());

  // A preview comes without waiting for an answer: it is read first.
  std::string bodyStart;
  while (body_.state() == BodyReader::State::Preview) {
    BodyReader::Status status = body_.Read(bodyStart, kMaxPreview + 1);
    if (status != BodyReader::Status::Ok) return ReadFailure(status);
  }
  tx_.cbIn += bodyStart.size();

  SetVariables(icap, &request);
  chain_.BeginRequest(IsSecureRequest(vars_.szProxyUri));
  tracker_.Reset(false);

  const RequestHead original = request;
  ChainResult result;
  if (chain_.Wants(SF_NOTIFY_PREPROC_HEADERS)) {
    pPreprocHead_ = &request;
    result = chain_.PreprocHeaders();
    pPreprocHead_ = nullptr;
  }
  result = Worse(result, chain_.EndOfRequest());
  if (result.status == ChainStatus::Error) return Error(500, FilterErrorText(result));

  // An answer of the filters' own: the client gets it in place of the origin's.
  tx_.bClose = BodyStillComing();
  if (tracker_.OutputBytes() > 0) {
    if (!CommitMessage(tracker_.Output(), true, true, szError)) return Error(500, szError);
    return Finished();
  }
  if (result.status == ChainStatus::Finished)
    return Error(500, "the filter " + result.szFilter + " finished the request without an answer");

  bool bChanged = !SameRequest(original, request);
  bool bPreviewed = body_.state() == BodyReader::State::PreviewEnded || body_.EndedInPreview();
  if (!bChanged && (tx_.bAllow204 || bPreviewed)) {
    if (body_.state() == BodyReader::State::Rest) {
      BodyReader::Status status = body_.Skip();
      if (status != BodyReader::Status::Ok) return ReadFailure(status);
    }
    tx_.bClose = false;
    Send204();
    return Finished();
  }

  // The request goes on as the filters left it, with its body.
  tx_.bClose = false;
  if (body_.state() == BodyReader::State::PreviewEnded && !SendContinue()) return Next::Close;
  bool bComplete = body_.state() == BodyReader::State::Ended;
  if (!CommitMessage(FormatRequestHead(request) + bodyStart, bComplete, false, szError))
    return Error(500, szError);
  std::string piece;
  while (BodyStillComing() && !tx_.bBroken) {
    piece.clear();
    BodyReader::Status status = body_.Read(piece, kFilterPiece);
    if (status != BodyReader::Status::Ok) return ReadFailure(status);
    tx_.cbIn += piece.size();
    Output(piece);
  }
  SendLastChunk();
  return Finished();
}

IcapConnection::Next IcapConnection::Respmod(const IcapRequestHead& icap, const Encapsulated& enc,
                                             std::string_view heads) {
  RequestHead request;
  ResponseHead response;
  std::string szError;
  std::optional<uint64_t> preview;
  bool bRequest = enc.reqHdr.has_value();
  if ((bRequest && !ParseHttpRequestHead(heads.substr(0, *enc.resHdr), request, szError)) ||
      !ParseHttpResponseHead(heads.substr(*enc.resHdr), response, szError) ||
      !ReadPreview(icap.fields, preview, szError))
    return Error(400, szError);
  tx_.bAllow204 = Allows204(icap.fields);
  body_.Start(enc.body == BodyKind::Response, preview.has_value());
  SetVariables(icap, bRequest ? &request : nullptr);
  chain_.BeginRequest(IsSecureRequest(vars_.szProxyUri));
  tracker_.Reset(false);
  Next next = RunResponse(bRequest ? &request : nullptr, response);
  // Every request ends with SF_NOTIFY_END_OF_REQUEST, whatever ended it.
  chain_.EndOfRequest();
  return next;
}

IcapConnection::Next IcapConnection::RunResponse(RequestHead* pRequest,
                                                 const ResponseHead& response) {
  // The request-header stage, on the request this response answers.
  if (pRequest != nullptr && chain_.Wants(SF_NOTIFY_PREPROC_HEADERS)) {
    pPreprocHead_ = pRequest;
    ChainResult result = chain_.PreprocHeaders();
    pPreprocHead_ = nullptr;
    if (result.status != ChainStatus::Continue) return EndResponse(result);
  }

  // The head as a proxy's client gets it, with the first body bytes.
  ResponseHead forFilters = response;
  RemoveHopByHopFields(forFilters.fields);
  std::string piece = FormatResponseHead(forFilters, tx_.szExtraFields);
  tx_.bHeadToFilters = true;
  tracker_.Reset(tx_.szExtraFields.empty());
  const size_t cbHead = piece.size();
  for (;;) {
    BodyReader::State state = body_.state();
    size_t cbBody = piece.size() - cbHead;
    if (state == BodyReader::State::Ended ||
        (state != BodyReader::State::Preview && cbBody >= kFirstBody))
      break;
    if (state == BodyReader::State::PreviewEnded && !SendContinue()) return Next::Close;
    size_t cbMax = state == BodyReader::State::Preview ? kMaxPreview + 1 : kFirstBody - cbBody;
    BodyReader::Status status = body_.Read(piece, cbMax);
    if (status != BodyReader::Status::Ok) return ReadFailure(status);
  }
  tx_.cbIn += piece.size() - cbHead;

  for (;;) {
    if (!piece.empty()) {
      ChainResult result = Deliver(piece);
      if (result.status != ChainStatus::Continue) return EndResponse(result);
      if (tx_.bBroken) return Next::Close;
      Answer answer = AnswerWhenDecided();
      if (answer == Answer::Done) return Finished();
      if (answer == Answer::Failed || tx_.bBroken) return Next::Close;
    }
    if (body_.state() == BodyReader::State::Ended) break;
    if (body_.state() == BodyReader::State::PreviewEnded && !SendContinue()) return Next::Close;
    piece.clear();
    BodyReader::Status status = body_.Read(piece, kFilterPiece);
    if (status != BodyReader::Status::Ok) {
      // Once the answer has begun no status can follow: the connection just ends.
      if (tx_.bCommitted) tx_.bBroken = true;
      return ReadFailure(status);
    }
    tx_.cbIn += piece.size();
  }
  // The end of the message is the end of the request.
  return EndResponse(chain_.EndOfRequest());
}

ChainResult IcapConnection::Deliver(std::string_view data) {
  if (!tx_.bCommitted) tracker_.AddGiven(data);
  if (!chain_.Wants(SF_NOTIFY_SEND_RAW_DATA)) {
    Output(data);
    return {};
  }
  if (rawBuffer_.size() < data.size()) rawBuffer_.resize(data.size());
  memcpy(rawBuffer_.data(), data.data(), data.size());
  HTTP_FILTER_RAW_DATA raw{};
  raw.pvInData = rawBuffer_.data();
  raw.cbInData = static_cast<DWORD>(data.size());
  raw.cbInBuffer = static_cast<DWORD>(rawBuffer_.size());
  ChainResult result = chain_.SendRawData(raw);
  if (result.status == ChainStatus::Continue && raw.cbInData > 0)
    Output(std::string_view(static_cast<const char*>(raw.pvInData), raw.cbInData));
  return result;
}

IcapConnection::Answer IcapConnection::AnswerWhenDecided() {
  if (tx_.bCommitted) return Answer::Later;
  std::string szError;
  if (tracker_.Changed()) {
    // An answer of the filters' own goes out as soon as its head is complete; the
    // client is asked for the rest of a previewed body first, since a final answer
    // to a preview ends the body there.
    if (FindHeadEnd(tracker_.Output()) == std::string_view::npos) return Answer::Later;
    if (body_.state() == BodyReader::State::PreviewEnded && !SendContinue()) return Answer::Failed;
    if (!CommitMessage(tracker_.Output(), false, true, szError)) {
      Error(500, szError);
      return Answer::Failed;
    }
    return Answer::Later;
  }
  // Unchanged so far: decided once the rest flows untouched.
  if (!tracker_.AllOutUnchanged() || chain_.Wants(SF_NOTIFY_SEND_RAW_DATA)) return Answer::Later;
  if (body_.state() == BodyReader::State::PreviewEnded) {
    // After the preview the client keeps its own copy; the rest is not sent.
    Send204();
    return Answer::Done;
  }
  if (tx_.bAllow204 || body_.EndedInPreview()) {
    BodyReader::Status status = body_.Skip();
    if (status != BodyReader::Status::Ok) {
      ReadFailure(status);
      return Answer::Failed;
    }
    Send204();
    return Answer::Done;
  }
  // The client wants the message back: it goes out from here on as it comes.
  if (!CommitMessage(tracker_.Output(), body_.state() == BodyReader::State::Ended, true, szError)) {
    Error(500, szError);
    return Answer::Failed;
  }
  return Answer::Later;
}

IcapConnection::Next IcapConnection::EndResponse(const ChainResult& ended) {
  ChainResult result = Worse(ended, chain_.EndOfRequest());
  if (result.status == ChainStatus::Error) {
    if (tx_.bCommitted) {
      HostLog("client %s: %s", szClient_.c_str(), FilterErrorText(result).c_str());
      return Next::Close;
    }
    return Error(500, FilterErrorText(result));
  }
  // A preview comes without waiting for an answer: taken, it leaves the connection
  // ready for the next request. A final answer while the client still sends the
  // rest of a body ends the connection after it.
  if (body_.state() == BodyReader::State::Preview) body_.Skip();
  tx_.bClose = BodyStillComing();
  if (tx_.bCommitted) {
    SendLastChunk();
    return tx_.bClose ? Next::Close : Finished();
  }
  std::string szError;
  if (body_.state() == BodyReader::State::Ended && tracker_.AllOutUnchanged()) {
    if (tx_.bAllow204 || body_.EndedInPreview()) {
      Send204();
      return Finished();
    }
    if (!CommitMessage(tracker_.Output(), true, true, szError)) return Error(500, szError);
    return Finished();
  }
  if (tracker_.OutputBytes() == 0)
    return Error(500, "the filters ended the request without an answer");
  if (!CommitMessage(tracker_.Output(), true, true, szError)) return Error(500, szError);
  return Finished();
}
