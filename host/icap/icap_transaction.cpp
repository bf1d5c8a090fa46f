/*
 * Carries one ICAP request from its head to its answer. Run reads the head, Serve checks it and
 * reads the encapsulated HTTP heads, and Options, Reqmod or Respmod does the work with the
 * connection's FilterSession and BodyReader. Until an answer is committed, what the filters write
 * gathers in tracker_, so that 204, the filters' message or an error can still be chosen;
 * afterwards Output frames it as chunks. bCommitted_, bBodyOpen_, bBroken_ and bClose_ hold that
 * state, and the coroutines and the writes made from inside filter calls share it. The result
 * tells the connection whether another request may follow.
 */
#include "host/icap/icap_transaction.h"

#include <chrono>
#include <cstring>
#include <optional>

#include "host/common/chunk_framing.h"
#include "host/common/hop_by_hop.h"
#include "host/common/host_log.h"
#include "host/common/option_values.h"
#include "host/icap/client_identity.h"
#include "host/icap/head_lines.h"
#include "host/icap/icap_connection.h"
#include "host/icap/icap_response.h"
#include "platform/last_error.h"

namespace {

// The largest ICAP head, and the most bytes of encapsulated HTTP heads.
constexpr size_t kMaxIcapHead = 64 * 1024;
constexpr size_t kMaxEncapsulatedHeads = 128 * 1024;
constexpr std::string_view kChunkEnd = "\r\n";
// The output a filter call writes that goes out before the call returns; less waits for
// the answer as usual.
constexpr uint64_t kCommitInCall = 256 * 1024;

// Whether the bytes of a head that has not ended yet may begin a request line: a
// method (a token) and a blank. Anything else is refused at once instead of
// waiting for a line end that may never come.
bool StartsLikeARequestLine(std::string_view data) {
  // Without a blank, find gives npos and the method is all of the data: "REQM" may still grow into
  // a method and passes, as do no bytes at all. With a blank the method is complete and must be a
  // token.
  std::string_view method = data.substr(0, data.find(' '));
  return method.size() == data.size() ? method.empty() || IsTokenText(method) : IsTokenText(method);
}

// Compares exactly, with the case and the order of the fields. A filter that only reorders fields
// has therefore changed the request, and it is sent back instead of being answered with 204.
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
  // Relies on the numeric order of ChainStatus. On a tie the first argument stays, so the earlier
  // stage's filter and error code are the ones reported.
  return static_cast<int>(b.status) > static_cast<int>(a.status) ? b : a;
}

std::string FilterErrorText(const ChainResult& result) {
  return "the filter " + result.szFilter +
         " ended the request with an error: " + SystemMessageText(result.dwLastError) + " (" +
         std::to_string(result.dwLastError) + ")";
}

uint32_t MsUntil(std::chrono::steady_clock::time_point when) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      when - std::chrono::steady_clock::now());
  // A time already past gives 0; without the test a negative count would turn into a huge unsigned
  // wait.
  return left.count() > 0 ? static_cast<uint32_t>(left.count()) : 0;
}

}  // namespace

IcapTransaction::IcapTransaction(IcapConnection& connection)
    : connection_(connection),
      options_(connection.Options()),
      session_(connection.Session()),
      body_(connection.Client(), connection.ClientIn(), connection.Io(),
            connection.Options().dwClientTimeoutMs, kMaxPreview) {
  // The session belongs to the connection and serves one request after another, so the variables
  // of the request before must not show through.
  session_.Vars() = ServerVariables{};
  session_.SetOutput(this);
}

// The session outlives the transaction and would otherwise keep a pointer to a destroyed output.
IcapTransaction::~IcapTransaction() { session_.SetOutput(nullptr); }

// Loops over what is buffered and reads more until a whole head is there. Ended means that the
// connection closes without an answer, Failed that uStatus and szError describe one. Bytes after
// the head stay in the buffer for the encapsulated part.
Task<IcapTransaction::HeadRead> IcapTransaction::ReadHead(std::string& head, unsigned& uStatus,
                                                          std::string& szError) {
  using Clock = std::chrono::steady_clock;
  InputBuffer& in = connection_.ClientIn();
  const Clock::time_point since = connection_.WaitStart();
  Clock::time_point deadline{};
  for (;;) {
    // Empty lines before a request line are passed over.
    std::string_view data = in.Data();
    size_t cbBlank = 0;
    while (cbBlank < data.size() && (data[cbBlank] == '\r' || data[cbBlank] == '\n')) ++cbBlank;
    in.Consume(cbBlank);
    data = in.Data();

    size_t cbHead = FindHeadEnd(data);
    if (cbHead != std::string_view::npos || data.size() > kMaxIcapHead) {
      // Two cases meet here: no end within the limit, and an end that was found but lies beyond
      // it. A head of exactly 65536 bytes is still taken.
      if (cbHead == std::string_view::npos || cbHead > kMaxIcapHead) {
        uStatus = 400;
        szError = "the ICAP head is larger than " + std::to_string(kMaxIcapHead) + " bytes";
        co_return HeadRead::Failed;
      }
      head.assign(data.substr(0, cbHead));
      in.Consume(cbHead);
      connection_.HeadArrived();
      co_return HeadRead::Ok;
    }
    if (!StartsLikeARequestLine(data)) {
      uStatus = 400;
      szError = "the bytes are no ICAP request";
      co_return HeadRead::Failed;
    }
    bool bStarted = !data.empty();
    IoResult got;
    // The deadline is set once, at the first wait with bytes in hand, and kept over the later
    // reads. With a time-out of 60000 ms and 20 seconds gone, the next read waits 40000 ms at
    // most, so a client sending byte by byte gains no time.
    if (bStarted) {
      // The whole head must arrive within the client time-out.
      if (deadline == Clock::time_point{})
        deadline = Clock::now() + std::chrono::milliseconds(options_.dwClientTimeoutMs);
      got = co_await connection_.Io().Read(connection_.Client(), in, MsUntil(deadline));
    } else {
      got = co_await connection_.WaitForRequest(since);
    }
    if (got.status == IoStatus::Ok) continue;
    // Before the first byte of a request there is nothing to answer, and after a stop or a socket
    // failure the connection just ends. An end or a time-out in the middle of a head does get a
    // status.
    if (!bStarted || got.status == IoStatus::Stopped ||
        (got.status == IoStatus::Failed && got.iErrno != ENOBUFS))
      co_return HeadRead::Ended;
    uStatus = got.status == IoStatus::TimedOut ? 408 : 400;
    szError = got.status == IoStatus::TimedOut
                  ? "the ICAP head did not arrive within " + SecondsText(options_.dwClientTimeoutMs)
                  : "the connection ended inside the ICAP head";
    co_return HeadRead::Failed;
  }
}

// Moves buffered bytes to out until it holds cb of them, and tells whether it does. Of 500 wanted
// bytes with 300 buffered it takes 300 and returns false; the next call asks for the remaining
// 200. With cb 0 it succeeds at once. out must never hold more than cb, or the subtraction wraps.
bool IcapTransaction::TakeExactly(size_t cb, std::string& out) {
  InputBuffer& in = connection_.ClientIn();
  std::string_view data = in.Data().substr(0, cb - out.size());
  out.append(data);
  in.Consume(data.size());
  return out.size() == cb;
}

// Continues with what TakeExactly already put into out. Unlike the ICAP head, which has one
// deadline, each read here gets the full client time-out.
Task<bool> IcapTransaction::ReadExactly(size_t cb, std::string& out, unsigned& uStatus,
                                        std::string& szError) {
  InputBuffer& in = connection_.ClientIn();
  while (!TakeExactly(cb, out)) {
    IoResult got =
        co_await connection_.Io().Read(connection_.Client(), in, options_.dwClientTimeoutMs);
    if (got.status == IoStatus::Ok) continue;
    uStatus = got.status == IoStatus::TimedOut ? 408 : 400;
    szError = got.status == IoStatus::TimedOut
                  ? "the encapsulated heads did not arrive within " +
                        SecondsText(options_.dwClientTimeoutMs)
                  : "the connection ended inside the encapsulated heads";
    co_return false;
  }
  co_return true;
}

Task<IcapTransaction::Next> IcapTransaction::Run() {
  std::string head;
  unsigned uStatus = 0;
  std::string szError;
  switch (co_await ReadHead(head, uStatus, szError)) {
    case HeadRead::Ok:
      break;
    case HeadRead::Ended:
      // No request was made, so none is counted.
      co_return Next::Close;
    case HeadRead::Failed: {
      // Error records the status that Outcome reads, so the counting has to come after it.
      Next next = co_await Error(uStatus, szError);
      connection_.Counts().Request(Outcome());
      co_return next;
    }
  }
  Next next = co_await Serve(head);
  connection_.Counts().Request(Outcome());
  co_return next;
}

Task<IcapTransaction::Next> IcapTransaction::Serve(const std::string& head) {
  unsigned uStatus = 0;
  std::string szError;

  auto started = std::chrono::steady_clock::now();
  IcapRequestHead icap;
  uStatus = ParseIcapRequestHead(head, icap, szError);
  // A refusal from here on may leave the message's remaining bytes unread in the stream. Error
  // therefore always closes: the next request could not be told from the rest of this one.
  if (uStatus != 0) co_return co_await Error(uStatus, szError);
  method_ = icap.method;
  if (icap.method == IcapMethod::Other)
    co_return co_await Error(405, "the method " + icap.szMethod.substr(0, 40) +
                                      " is none of OPTIONS, REQMOD and RESPMOD");
  if (icap.szServicePath != kServicePath)
    co_return co_await Error(404, "there is no service " + icap.szServicePath.substr(0, 200) +
                                      " here, only " + std::string(kServicePath));

  Encapsulated enc;
  size_t cEncapsulated = 0;
  // FindField yields a single field, so repeated ones are counted here. Two of them could describe
  // two different layouts of the same bytes.
  for (const HeaderField& field : icap.fields)
    cEncapsulated += EqualsNoCase(field.szName, "Encapsulated") ? 1 : 0;
  const HeaderField* pEncapsulated = FindField(icap.fields, "Encapsulated");
  if (cEncapsulated > 1)
    co_return co_await Error(400, "the Encapsulated field is given more than once");
  if (pEncapsulated == nullptr && icap.method != IcapMethod::Options)
    co_return co_await Error(400, "the Encapsulated field is missing");
  // OPTIONS may come without the field; enc then keeps its defaults, no body and an offset of 0.
  if (pEncapsulated != nullptr &&
      !ParseEncapsulated(pEncapsulated->szValue, icap.method, enc, szError))
    co_return co_await Error(400, szError);
  // Checked before the reserve below, because the offset is the client's number and may have 15
  // digits.
  if (enc.bodyOffset > kMaxEncapsulatedHeads)
    co_return co_await Error(400, "the encapsulated heads are larger than " +
                                      std::to_string(kMaxEncapsulatedHeads) + " bytes");
  std::string heads;
  heads.reserve(enc.bodyOffset);
  // The heads mostly came with the ICAP head: no coroutine waits for them then.
  if (!TakeExactly(enc.bodyOffset, heads) &&
      !co_await ReadExactly(enc.bodyOffset, heads, uStatus, szError))
    co_return co_await Error(uStatus, szError);

  Next next = Next::Close;
  switch (icap.method) {
    case IcapMethod::Options:
      next = co_await Options(enc);
      break;
    case IcapMethod::Reqmod:
      next = co_await Reqmod(icap, enc, heads);
      break;
    default:
      next = co_await Respmod(icap, enc, heads);
      break;
  }
  // Reached by requests that got as far as a method handler; those refused earlier have only the
  // line that Error writes. The URL is cut to 300 characters before it is escaped, so the cut
  // cannot split an escape.
  if (!options_.bQuiet) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - started)
                  .count();
    // The method and the URL are the peer's text: escaped for the log.
    std::string szUrl =
        LogSafe((icap.method == IcapMethod::Options ? icap.szUri : session_.Vars().szProxyUri)
                    .substr(0, 300));
    HostLog("client %s: %s %s -> %u, %llu bytes in, %llu bytes out, %lld ms",
            connection_.Name().c_str(), LogSafe(icap.szMethod).c_str(), szUrl.c_str(), uStatus_,
            static_cast<unsigned long long>(cbIn_), static_cast<unsigned long long>(cbOut_),
            static_cast<long long>(ms));
  }
  co_return next;
}

// A body sent with OPTIONS has no use here, but it must be read to its end, or its bytes would be
// taken for the next request.
Task<IcapTransaction::Next> IcapTransaction::Options(const Encapsulated& enc) {
  if (enc.body == BodyKind::Options) {
    body_.Start(true, false);
    BodyReader::Status status = co_await body_.Skip();
    if (status != BodyReader::Status::Ok) co_return co_await ReadFailure(status);
  }
  const IcapShared& shared = connection_.Shared();
  IcapResponseHead head;
  head.uStatus = 200;
  head.szIsTag = shared.pTag->Current();
  // Max-Connections is the number the server settled on in Listen. Allow tells clients that they
  // may offer 204 outside a preview, and Transfer-Preview \"*\" asks for a preview whatever the
  // file type.
  head.fields = {
      {"Methods", "REQMOD, RESPMOD"},
      {"Service", shared.szService},
      {"Max-Connections", std::to_string(shared.uMaxConnections)},
      {"Options-TTL", std::to_string(options_.dwOptionsTtlSeconds)},
      {"Allow", "204"},
      {"Preview", std::to_string(options_.dwPreview)},
      {"Transfer-Preview", "*"},
  };
  head.szEncapsulated = "null-body=0";
  uStatus_ = 200;
  co_return co_await SendBytes(BuildIcapResponseHead(head)) ? Next::KeepOpen : Next::Close;
}

// Without a request head, as in a RESPMOD that carries only res-hdr, the method and the URI are
// set to empty strings.
void IcapTransaction::SetVariables(const IcapRequestHead& icap, const RequestHead* pRequest) {
  ServerVariables& vars = session_.Vars();
  vars.szRequestMethod = pRequest != nullptr ? pRequest->szMethod : "";
  vars.szProxyUri = pRequest != nullptr ? AbsoluteTarget(*pRequest) : "";
  // The HTTP client as the ICAP client names it; else the ICAP client itself.
  vars.szRemoteAddr = ClientAddressFrom(icap.fields);
  if (vars.szRemoteAddr.empty()) vars.szRemoteAddr = connection_.PeerAddress();
  vars.szRemoteUser = ClientUserFrom(icap.fields);
  vars.szServerName = connection_.LocalAddress();
}

// Runs the request-header stage on the HTTP request and then picks one of three answers: the
// message the filters wrote themselves, 204 for an unchanged request, or the request as they left
// it. The filters are given only the head; the body is passed on without them.
Task<IcapTransaction::Next> IcapTransaction::Reqmod(const IcapRequestHead& icap,
                                                    const Encapsulated& enc,
                                                    std::string_view heads) {
  RequestHead request;
  std::string szError;
  std::optional<uint64_t> preview;
  // The preview's size only matters as present or absent here: body_ is told that there is one and
  // finds its end itself.
  if (!ParseHttpRequestHead(heads, request, szError) || !ReadPreview(icap.fields, preview, szError))
    co_return co_await Error(400, szError);
  bAllow204_ = Allows204(icap.fields);
  body_.Start(enc.body == BodyKind::Request, preview.has_value());

  // A preview comes without waiting for an answer: it is read first.
  std::string bodyStart;
  // One Read may bring only a part of the preview, so this goes on until the state changes. The
  // cap of 1048577 is one byte above the largest preview, which therefore fits below it.
  while (body_.state() == BodyReader::State::Preview) {
    BodyReader::Status status = co_await body_.Read(bodyStart, kMaxPreview + 1);
    if (status != BodyReader::Status::Ok) co_return co_await ReadFailure(status);
  }
  cbIn_ += bodyStart.size();

  // Has to come before BeginRequest, whose first argument is worked out from the szProxyUri set
  // here.
  SetVariables(icap, &request);
  // No response passes through a REQMOD request: no fields can be added to one.
  session_.BeginRequest(IsSecureRequest(session_.Vars().szProxyUri), false);
  tracker_.Reset(false);

  // The filters edit request in place; this copy is what SameRequest compares it with.
  const RequestHead original = request;
  ChainResult result = co_await session_.PreprocHeaders(request);
  Note(result);
  // Runs even when the stage before failed, so that the filters see the end of each request they
  // saw begin. What they write during it still counts as output below.
  ChainResult ended = co_await session_.EndOfRequest();
  Note(ended, true);
  result = Worse(result, ended);
  if (result.status == ChainStatus::Error) co_return co_await Error(500, FilterErrorText(result));

  // An answer of the filters' own: the client gets it in place of the origin's.
  bClose_ = BodyStillComing();
  if (tracker_.OutputBytes() > 0) {
    if (!co_await CommitMessage(tracker_.Output(), true, true, szError))
      co_return co_await Error(500, szError);
    co_return Finished();
  }
  // The origin is not to be asked and there is nothing to give the client instead, so 500 is all
  // that is left.
  if (result.status == ChainStatus::Finished)
    co_return co_await Error(
        500, "the filter " + result.szFilter + " finished the request without an answer");

  bool bChanged = !SameRequest(original, request);
  // 204 is open to the service without Allow: 204 when the request came with a preview. That
  // covers a client now waiting for word on the rest, and a body that fitted, such as 300 bytes
  // under a preview of 1024.
  bool bPreviewed = body_.state() == BodyReader::State::PreviewEnded || body_.EndedInPreview();
  if (!bChanged && (bAllow204_ || bPreviewed)) {
    // Without a preview the body is still on its way. It is read and dropped, so that the
    // connection is at the next request and can be kept, which is why bClose_ is cleared after it.
    if (body_.state() == BodyReader::State::Rest) {
      BodyReader::Status status = co_await body_.Skip();
      if (status != BodyReader::Status::Ok) co_return co_await ReadFailure(status);
    }
    bClose_ = false;
    co_await Send204();
    co_return Finished();
  }

  // The request goes on as the filters left it, with its body.
  bClose_ = false;
  // 100 Continue has to go out before the 200 head, since a final answer would make the client
  // keep back the rest of the body.
  if (body_.state() == BodyReader::State::PreviewEnded && !co_await SendContinue())
    co_return Next::Close;
  bool bComplete = body_.state() == BodyReader::State::Ended;
  // The bytes already read travel with the head in one message. If the body has ended, CommitBytes
  // also closes it, and the loop below has nothing to do.
  if (!co_await CommitMessage(FormatRequestHead(request) + bodyStart, bComplete, false, szError))
    co_return co_await Error(500, szError);
  std::string piece;
  while (BodyStillComing() && !bBroken_) {
    piece.clear();
    BodyReader::Status status = co_await body_.Read(piece, kFilterPiece);
    // The 200 has gone out by now, so ReadFailure only logs and closes. The missing last chunk
    // shows the client that the body is cut short.
    if (status != BodyReader::Status::Ok) co_return co_await ReadFailure(status);
    cbIn_ += piece.size();
    co_await SendBytes(Output(piece));
  }
  co_await SendLastChunk();
  co_return Finished();
}

// Runs the filters over the response and answers with their output or with 204. RunResponse does
// the work up to the end of the body; this method wraps it, so that the end of the request is
// signalled once on each way out of it.
Task<IcapTransaction::Next> IcapTransaction::Respmod(const IcapRequestHead& icap,
                                                     const Encapsulated& enc,
                                                     std::string_view heads) {
  RequestHead request;
  ResponseHead response;
  std::string szError;
  std::optional<uint64_t> preview;
  bool bRequest = enc.reqHdr.has_value();
  // ParseEncapsulated refuses RESPMOD without res-hdr, so the offset is set. With res-hdr=137 and
  // a body at 296, the request is bytes 0 to 136 and the response 137 to 295. Without req-hdr the
  // offset is 0 and the response is all of heads.
  if ((bRequest && !ParseHttpRequestHead(heads.substr(0, *enc.resHdr), request, szError)) ||
      !ParseHttpResponseHead(heads.substr(*enc.resHdr), response, szError) ||
      !ReadPreview(icap.fields, preview, szError))
    co_return co_await Error(400, szError);
  bAllow204_ = Allows204(icap.fields);
  body_.Start(enc.body == BodyKind::Response, preview.has_value());
  SetVariables(icap, bRequest ? &request : nullptr);
  session_.BeginRequest(IsSecureRequest(session_.Vars().szProxyUri));
  tracker_.Reset(false);
  Stage stage = co_await RunResponse(bRequest ? &request : nullptr, response);
  // Every request ends with SF_NOTIFY_END_OF_REQUEST, whatever ended it.
  ChainResult ended = co_await session_.EndOfRequest();
  Note(ended, true);
  // A trickle the filter did not end leaves an answer that went out in part: it ends
  // without its last chunk.
  if (session_.EndTrickle()) bBroken_ = true;
  // Answered also covers a connection that failed or was given up. Otherwise the harder of the two
  // results decides how EndResponse finishes.
  if (stage.bAnswered) co_return stage.next;
  co_return co_await EndResponse(Worse(stage.result, ended));
}

// Feeds the filters the request head, then the response head with the first body bytes, then the
// body piece by piece, and looks after each piece whether the answer can be decided. A Stage that
// is not answered leaves the answer to EndResponse, after the filters have seen the end of the
// request.
Task<IcapTransaction::Stage> IcapTransaction::RunResponse(RequestHead* pRequest,
                                                          const ResponseHead& response) {
  // The request-header stage, on the request this response answers.
  if (pRequest != nullptr) {
    ChainResult result = co_await session_.PreprocHeaders(*pRequest);
    Note(result);
    // A filter that ends the request here keeps the response from being delivered; what it wrote
    // is in tracker_.
    if (result.status != ChainStatus::Continue) co_return Stage{false, Next::Close, result};
  }

  // The head as a proxy's client gets it, with the first body bytes.
  ResponseHead forFilters = response;
  // These fields belong to the client's own connection to the origin, not to the message that the
  // filters and the HTTP client see.
  RemoveHopByHopFields(forFilters.fields);
  std::string piece = FormatResponseHead(forFilters, session_.ResponseFields());
  // Tells the tracker whether filters added fields while they handled the request. With such
  // fields the head formatted above is no longer the one the client sent. Both uses of
  // ResponseFields come before they are closed.
  tracker_.Reset(session_.ResponseFields().empty());
  session_.CloseResponseFields();
  const size_t cbHead = piece.size();
  for (;;) {
    BodyReader::State state = body_.state();
    // piece starts with the formatted head, so only what lies beyond cbHead is body.
    size_t cbBody = piece.size() - cbHead;
    // A preview is read to its end, however long it is; outside one, kFirstBody bytes are enough
    // to begin with.
    if (state == BodyReader::State::Ended ||
        (state != BodyReader::State::Preview && cbBody >= kFirstBody))
      break;
    // Reached when the preview brought fewer than kFirstBody bytes and the body goes on: the
    // client is asked for more before the filters see anything.
    if (state == BodyReader::State::PreviewEnded && !co_await SendContinue())
      co_return Answered(Next::Close);
    size_t cbMax = state == BodyReader::State::Preview ? kMaxPreview + 1 : kFirstBody - cbBody;
    BodyReader::Status status = co_await body_.Read(piece, cbMax);
    if (status != BodyReader::Status::Ok) co_return Answered(co_await ReadFailure(status));
  }
  cbIn_ += piece.size() - cbHead;

  for (;;) {
    if (!piece.empty()) {
      ChainResult result = co_await Deliver(piece);
      // A filter has finished the request or failed. No more body is read for it, and EndResponse
      // works out the answer from the result and the gathered output.
      if (result.status != ChainStatus::Continue) co_return Stage{false, Next::Close, result};
      if (bBroken_) co_return Answered(Next::Close);
      // Asked after each piece, since a filter may drop its interest in the data, or complete a
      // head of its own, at any of them.
      Answer answer = co_await AnswerWhenDecided();
      if (answer == Answer::Done) co_return Answered(Finished());
      if (answer == Answer::Failed || bBroken_) co_return Answered(Next::Close);
    }
    // Tested after the delivery, so that the last bytes read still reach the filters.
    if (body_.state() == BodyReader::State::Ended) break;
    // The preview did not settle the answer, so the filters need the rest of the body.
    if (body_.state() == BodyReader::State::PreviewEnded && !co_await SendContinue())
      co_return Answered(Next::Close);
    piece.clear();
    BodyReader::Status status = co_await body_.Read(piece, kFilterPiece);
    if (status != BodyReader::Status::Ok) {
      // Once the answer has begun no status can follow: the connection just ends.
      if (bCommitted_) bBroken_ = true;
      co_return Answered(co_await ReadFailure(status));
    }
    cbIn_ += piece.size();
  }
  // The end of the message is the end of the request.
  co_return Stage{false, Next::Close, {}};
}

// The tracker notes the input before the filters run, because they may write output during the
// call and it is compared with what was given. After the commit nothing is left to decide, and the
// noting stops.
Task<ChainResult> IcapTransaction::Deliver(std::string_view data) {
  if (!bCommitted_) tracker_.AddGiven(data);
  FilterSession::Delivered delivered = co_await session_.Deliver(data);
  Note(delivered.result);
  co_return delivered.result;
}

// Later means carry on: either nothing is decided yet, or the answer has begun and the coming
// pieces flow into it. Done means that a 204 went out, and Failed that the connection must close.
Task<IcapTransaction::Answer> IcapTransaction::AnswerWhenDecided() {
  if (bCommitted_) co_return Answer::Later;
  std::string szError;
  if (tracker_.Changed()) {
    // An answer of the filters' own goes out as soon as its head is complete; the
    // client is asked for the rest of a previewed body first, since a final answer
    // to a preview ends the body there.
    if (FindHeadEnd(tracker_.Output()) == std::string_view::npos) co_return Answer::Later;
    if (body_.state() == BodyReader::State::PreviewEnded && !co_await SendContinue())
      co_return Answer::Failed;
    if (!co_await CommitMessage(tracker_.Output(), false, true, szError)) {
      // Nothing is committed when CommitMessage returns false, so Error can still send its status.
      // Its result is not needed, as Failed closes too.
      co_await Error(500, szError);
      co_return Answer::Failed;
    }
    co_return Answer::Later;
  }
  // Unchanged so far: decided once the rest flows untouched.
  if (!tracker_.AllOutUnchanged() || session_.Wants(SF_NOTIFY_SEND_RAW_DATA))
    co_return Answer::Later;
  // From here on all that was given has come out unchanged, and no filter asks for more raw data,
  // so the rest of the body cannot change the answer.
  if (body_.state() == BodyReader::State::PreviewEnded) {
    // After the preview the client keeps its own copy; the rest is not sent.
    co_await Send204();
    co_return Answer::Done;
  }
  // Either the client allows 204 anywhere or its whole body fitted in the preview. What is still
  // coming is read first, so that the connection can be kept.
  if (bAllow204_ || body_.EndedInPreview()) {
    BodyReader::Status status = co_await body_.Skip();
    if (status != BodyReader::Status::Ok) {
      co_await ReadFailure(status);
      co_return Answer::Failed;
    }
    co_await Send204();
    co_return Answer::Done;
  }
  // The client wants the message back: it goes out from here on as it comes.
  if (!co_await CommitMessage(tracker_.Output(), body_.state() == BodyReader::State::Ended, true,
                              szError)) {
    co_await Error(500, szError);
    co_return Answer::Failed;
  }
  co_return Answer::Later;
}

// Settles the answers that RunResponse left open, after the end of the request was signalled. A
// begun answer gets its last chunk; otherwise this is the last chance to send 204, the filters'
// output or an error.
Task<IcapTransaction::Next> IcapTransaction::EndResponse(const ChainResult& result) {
  if (result.status == ChainStatus::Error) {
    // No status can follow a begun answer. Closing without the last chunk tells the client that
    // the message is not whole.
    if (bCommitted_) {
      HostLog("client %s: %s", connection_.Name().c_str(), FilterErrorText(result).c_str());
      co_return Next::Close;
    }
    co_return co_await Error(500, FilterErrorText(result));
  }
  // A preview comes without waiting for an answer: taken, it leaves the connection
  // ready for the next request. A final answer while the client still sends the
  // rest of a body ends the connection after it.
  if (body_.state() == BodyReader::State::Preview) co_await body_.Skip();
  // Worked out after the preview was taken and before a commit, whose ICAP head announces the
  // close.
  bClose_ = BodyStillComing();
  if (bCommitted_) {
    co_await SendLastChunk();
    co_return bClose_ ? Next::Close : Finished();
  }
  std::string szError;
  // The whole message went through untouched. A client that cannot take 204 gets its own message
  // back from the gathered output.
  if (body_.state() == BodyReader::State::Ended && tracker_.AllOutUnchanged()) {
    if (bAllow204_ || body_.EndedInPreview()) {
      co_await Send204();
      co_return Finished();
    }
    if (!co_await CommitMessage(tracker_.Output(), true, true, szError))
      co_return co_await Error(500, szError);
    co_return Finished();
  }
  // Empty output here means that a filter ended the request, or held the data back, without
  // writing a response.
  if (tracker_.OutputBytes() == 0)
    co_return co_await Error(500, "the filters ended the request without an answer");
  // The request is over and no more output can come, so what the filters wrote goes out as a
  // complete message.
  if (!co_await CommitMessage(tracker_.Output(), true, true, szError))
    co_return co_await Error(500, szError);
  co_return Finished();
}

// Takes what the filters write. Before the commit it is gathered and nothing is returned; after it
// the bytes come back framed as one chunk, 4096 of them behind the size 1000 in hex. The result
// refers to sizeLine_ and to the caller's bytes, so it has to be sent or copied before the next
// call.
OutBytes IcapTransaction::Output(std::string_view bytes) {
  // An empty write must not be framed: a chunk of size zero would end the body.
  if (bytes.empty() || bBroken_) return {};
  if (!bCommitted_) {
    tracker_.AddOutput(bytes);
    return {};
  }
  if (!bBodyOpen_) return {};  // the answer is complete: nothing more goes out
  cbOut_ += bytes.size();
  sizeLine_.clear();
  AppendChunkSize(sizeLine_, bytes.size());
  return {sizeLine_, bytes, kChunkEnd};
}

// Sends each part as a chunk of its own before it frames the next, because Output uses sizeLine_
// again.
Task<bool> IcapTransaction::Send(OutBytes data) {
  for (std::string_view part : data.parts) co_await SendBytes(Output(part));
  co_return !bBroken_;
}

// The way out for a filter that writes inside its call, where no coroutine can wait. Failure is
// reported as the filter expects it, by false and the last error.
bool IcapTransaction::WriteFromCall(std::string_view bytes) {
  // Comes before CommitFromCall. If that call commits, it sends these bytes with the gathered
  // output, and out is still empty, so they do not go out twice.
  OutBytes out = Output(bytes);
  if (!bCommitted_) CommitFromCall();
  if (out.Size() != 0 && !bBroken_) {
    IoResult put = connection_.Io().WriteFromCall(connection_.Loop(), connection_.Client(), out,
                                                  options_.dwClientTimeoutMs);
    if (put.status != IoStatus::Ok) Broken();
  }
  if (!bBroken_) return true;
  SetLastError(ERROR_CONNECTION_ABORTED);
  return false;
}

// Whether an answer may go out in the middle of a filter call. In a preview, or before its 100
// Continue, a final answer would cut the body short, and while SendBytes is waiting with half a
// write, other bytes would land inside it.
bool IcapTransaction::MayAnswerEarly() const {
  return method_ == IcapMethod::Respmod && !bBroken_ && !bWriting_ &&
         body_.state() != BodyReader::State::Preview &&
         body_.state() != BodyReader::State::PreviewEnded;
}

void IcapTransaction::CommitFromCall() {
  // With less than 262144 bytes gathered, or while the output still matches the input, nothing is
  // sent, and AnswerWhenDecided or EndResponse keeps its free choice.
  if (!tracker_.Changed() || tracker_.OutputBytes() < kCommitInCall || !MayAnswerEarly() ||
      FindHeadEnd(tracker_.Output()) == std::string_view::npos)
    return;
  std::string out;
  std::string szError;
  // A head that does not parse is answered when the request ends, as without this.
  if (!CommitBytes(tracker_.Output(), false, true, szError, out)) return;
  IoResult put = connection_.Io().WriteFromCall(connection_.Loop(), connection_.Client(), out,
                                                options_.dwClientTimeoutMs);
  if (put.status != IoStatus::Ok) Broken();
}

// Only frames the piece and appends it to out; the two methods below do the sending. False means
// that the piece cannot go out early.
bool IcapTransaction::FrameTrickled(std::string_view piece, std::string& out) {
  if (!MayAnswerEarly()) return false;
  if (bCommitted_) {
    for (std::string_view part : Output(piece).parts) out.append(part);
    return true;
  }
  // The first piece is the head: the answer begins, its body left open.
  std::string szError;
  // Output gathered earlier would have to go before this piece, so a trickle cannot begin the
  // answer then.
  if (tracker_.OutputBytes() > 0 || !CommitBytes(piece, false, true, szError, out)) return false;
  return true;
}

// Writes what the socket takes now and never waits. A short count is no failure: cbWritten says
// where WriteTrickledRest has to go on.
bool IcapTransaction::WriteTrickledAtOnce(std::string_view bytes, size_t& cbWritten) {
  IoResult put;
  connection_.Io().WriteAtOnce(connection_.Client(), bytes, nullptr, put);
  cbWritten = put.cb;
  if (put.status == IoStatus::Ok) return true;
  Broken();
  return false;
}

bool IcapTransaction::WriteTrickledRest(std::string_view bytes) {
  IoResult put = connection_.Io().WriteFromCall(connection_.Loop(), connection_.Client(), bytes,
                                                options_.dwClientTimeoutMs);
  if (put.status == IoStatus::Ok) return true;
  Broken();
  return false;
}

// False means only that the message could not be formed and that nothing was committed, so the
// caller may still send an error. A client that does not take the bytes shows in bBroken_ instead.
Task<bool> IcapTransaction::CommitMessage(std::string_view message, bool bComplete, bool bResponse,
                                          std::string& szError) {
  std::string out;
  if (!CommitBytes(message, bComplete, bResponse, szError, out)) co_return false;
  co_await SendBytes(out);
  co_return true;
}

// Appends the whole start of a 200 answer to out: the ICAP head, the HTTP head and the body so far
// as a chunk. It does not send, so the coroutines and the calls from filters can share it. The
// flags change only after the head has parsed, so a failure leaves the transaction uncommitted.
bool IcapTransaction::CommitBytes(std::string_view message, bool bComplete, bool bResponse,
                                  std::string& szError, std::string& out) {
  size_t cbHead = FindHeadEnd(message);
  if (cbHead == std::string_view::npos) {
    szError = "the filters' answer has no complete head";
    return false;
  }
  std::string httpHead;
  if (bResponse) {
    ResponseHead head;
    if (!ParseHttpResponseHead(message.substr(0, cbHead), head, szError)) return false;
    RemoveHopByHopFields(head.fields);
    httpHead = FormatResponseHead(head);
  } else {
    RequestHead head;
    if (!ParseHttpRequestHead(message.substr(0, cbHead), head, szError)) return false;
    httpHead = FormatRequestHead(head);
  }
  std::string_view body = message.substr(cbHead);
  // Only a complete message can have no body; an open one with no bytes yet still announces a
  // body, as more may come.
  bool bNullBody = bComplete && body.empty();
  IcapResponseHead icap;
  icap.uStatus = 200;
  icap.szIsTag = connection_.Shared().pTag->Current();
  icap.bClose = bClose_;
  // The offset is the size of the head as formatted here, not as the filters wrote it. For 180
  // bytes this gives \"res-hdr=0, res-body=180\", or \"null-body=180\" for a complete message
  // without a body.
  icap.szEncapsulated = std::string(bResponse ? "res-hdr=0, " : "req-hdr=0, ") +
                        (bNullBody   ? "null-body="
                         : bResponse ? "res-body="
                                     : "req-body=") +
                        std::to_string(httpHead.size());
  out += BuildIcapResponseHead(icap);
  out += httpHead;
  AppendChunk(out, body);
  if (bComplete && !bNullBody) out += kLastChunk;
  bCommitted_ = true;
  bBodyOpen_ = !bComplete;
  uStatus_ = 200;
  cbOut_ += body.size();
  // Comes after the last use of message, which is often a view of the tracker's own output.
  tracker_.Release();
  return true;
}

// Commits without opening a body, so Output drops whatever the filters still write, for instance
// at the end of the request.
Task<bool> IcapTransaction::Send204() {
  IcapResponseHead head;
  head.uStatus = 204;
  head.szIsTag = connection_.Shared().pTag->Current();
  head.bClose = bClose_;
  head.szEncapsulated = "null-body=0";
  bCommitted_ = true;
  uStatus_ = 204;
  tracker_.Release();
  co_return co_await SendBytes(BuildIcapResponseHead(head));
}

Task<bool> IcapTransaction::SendLastChunk() {
  if (!bBodyOpen_) co_return !bBroken_;
  // Cleared before the send, so that nothing written while it waits can follow the last chunk, and
  // a second call sends nothing.
  bBodyOpen_ = false;
  co_return co_await SendBytes(kLastChunk);
}

Task<bool> IcapTransaction::SendContinue() {
  // Moves the reader on from the end of the preview, so that the next Read expects the rest of the
  // body.
  body_.Continue();
  co_return co_await SendBytes(kIcapContinue);
}

// Tries to write without waiting and suspends only for what the socket did not take. The bytes are
// views, so the caller's storage must last until this is finished.
Task<bool> IcapTransaction::SendBytes(OutBytes bytes) {
  if (bBroken_) co_return false;
  if (bytes.Size() == 0) co_return true;
  IoResult put;
  if (!connection_.Io().WriteAtOnce(connection_.Client(), bytes, nullptr, put)) {
    const size_t cbNow = put.cb;
    // Keeps filter calls from writing early while this coroutine is suspended inside a message;
    // see MayAnswerEarly.
    bWriting_ = true;
    // If the socket took 3000 of 5000 bytes at once, the wait is for the 2000 after them. The
    // time-out bounds each wait, not the write as a whole.
    put = co_await connection_.Io().WriteWaiting(connection_.Client(), bytes.After(cbNow),
                                                 options_.dwClientTimeoutMs, nullptr,
                                                 TimedIo::Bound::EachWait);
    bWriting_ = false;
    put.cb += cbNow;
  }
  if (put.status == IoStatus::Ok) co_return true;
  Broken();
  co_return false;
}

void IcapTransaction::Broken() {
  // Later failures of the same connection add no more log lines.
  if (bBroken_) return;
  bBroken_ = true;
  HostLog("client %s: the ICAP client did not take the answer", connection_.Name().c_str());
}

// Logs the reason and always closes. The status is sent only while no answer has begun; after that
// uStatus_ keeps the status that went out.
Task<IcapTransaction::Next> IcapTransaction::Error(unsigned uStatus, const std::string& szDetail) {
  HostLog("client %s: %u, %s", connection_.Name().c_str(), uStatus, LogSafe(szDetail).c_str());
  if (!bCommitted_ && !bBroken_) {
    uStatus_ = uStatus;
    IcapResponseHead head;
    head.uStatus = uStatus;
    head.szIsTag = connection_.Shared().pTag->Current();
    head.bClose = true;
    head.szEncapsulated = "null-body=0";
    bCommitted_ = true;
    co_await SendBytes(BuildIcapResponseHead(head));
  }
  co_return Next::Close;
}

// Turns a failed body read into an answer where the client can use one: 400 for bad or cut-off
// framing, 408 for a time-out. At a stop, or after other failures, the connection closes with no
// more than a log line.
Task<IcapTransaction::Next> IcapTransaction::ReadFailure(BodyReader::Status status) {
  switch (status) {
    case BodyReader::Status::Malformed:
    case BodyReader::Status::CutOff:
      co_return co_await Error(400, body_.ErrorText());
    case BodyReader::Status::TimedOut:
      co_return co_await Error(408, body_.ErrorText());
    case BodyReader::Status::Stopped:
      HostLog("client %s: request ended, the service stops", connection_.Name().c_str());
      co_return Next::Close;
    default:
      HostLog("client %s: %s", connection_.Name().c_str(), LogSafe(body_.ErrorText()).c_str());
      co_return Next::Close;
  }
}

void IcapTransaction::Note(const ChainResult& result, bool bEnd) {
  if (result.status == ChainStatus::Error) filtered_ = ChainStatus::Error;
  // An error is never overwritten. Finished counts only before the end of the request, where a
  // filter really cut it short.
  if (result.status == ChainStatus::Finished && !bEnd && filtered_ == ChainStatus::Continue)
    filtered_ = ChainStatus::Finished;
}

// The order sets the precedence: a filter error or a client that left counts as an error even if a
// 200 went out, and a status of 0 means that no answer was sent at all.
RequestOutcome IcapTransaction::Outcome() const {
  if (filtered_ == ChainStatus::Error || bBroken_) return RequestOutcome::Error;
  if (filtered_ == ChainStatus::Finished) return RequestOutcome::FilterFinished;
  if (uStatus_ == 408) return RequestOutcome::TimedOut;
  if (uStatus_ == 0) return RequestOutcome::Error;
  return OutcomeOfStatus(uStatus_);
}

// PreviewEnded is left out on purpose: the client has stopped there and sends more only after 100
// Continue.
bool IcapTransaction::BodyStillComing() const {
  return body_.state() == BodyReader::State::Preview || body_.state() == BodyReader::State::Rest;
}

IcapTransaction::Next IcapTransaction::Finished() const {
  return bBroken_ || bClose_ ? Next::Close : Next::KeepOpen;
}
