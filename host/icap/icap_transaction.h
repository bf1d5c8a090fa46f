// One ICAP request on a connection, from its head to its answer: OPTIONS answered by
// the service; REQMOD and RESPMOD handed to the filters as one request each (the
// encapsulated HTTP request to the request-header stage, the encapsulated response as
// raw data, the end of the ICAP message as the end of the request), and the filters'
// answer sent back as 204, as the message they let through, or as the response they
// wrote themselves. While it runs it is the filters' output.
#pragma once

// clang-format off
#include "host/net/task.h"  // first: it brings Asio's awaitable
// clang-format on
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/common/filter_session.h"
#include "host/icap/body_reader.h"
#include "host/icap/http_head.h"
#include "host/icap/icap_options.h"
#include "host/icap/icap_request.h"
#include "host/icap/output_tracker.h"

class IcapConnection;

// The service's one URI path.
inline constexpr std::string_view kServicePath = "/torvane";
// The most body bytes handed to the filters at a time.
inline constexpr size_t kFilterPiece = 64 * 1024;
// The response head goes to the filters together with at least this many body
// bytes (or the whole body when it is shorter): they tell from it what it is.
inline constexpr size_t kFirstBody = 1024;

class IcapTransaction final : public FilterSession::Output, public HeldTrickle::Sink {
 public:
  enum class Next { KeepOpen, Close };

  explicit IcapTransaction(IcapConnection& connection);
  ~IcapTransaction() override;
  IcapTransaction(const IcapTransaction&) = delete;
  IcapTransaction& operator=(const IcapTransaction&) = delete;

  // Serves one request; whether the connection stays for another.
  Task<Next> Run();

  // FilterSession::Output.
  Task<bool> Send(OutBytes data) override;
  bool WriteFromCall(std::string_view bytes) override;
  HeldTrickle::Sink* Trickle() override { return this; }
  // HeldTrickle::Sink: the early answer of a held response, its head with the first piece.
  bool FrameTrickled(std::string_view piece, std::string& out) override;
  bool WriteTrickledAtOnce(std::string_view bytes, size_t& cbWritten) override;
  bool WriteTrickledRest(std::string_view bytes) override;

 private:
  // How reading a head ended: a head, the end of the connection between requests, or
  // an error to answer.
  enum class HeadRead { Ok, Ended, Failed };
  // Where the stages of a response left it: answered already (next says what follows),
  // or ended (by the filters, or by the end of the message) with result, and to be
  // answered once the request's end has been called.
  struct Stage {
    bool bAnswered = false;
    Next next = Next::Close;
    ChainResult result;
  };
  static Stage Answered(Next next) { return {true, next, {}}; }

  Task<HeadRead> ReadHead(std::string& head, unsigned& uStatus, std::string& szError);
  // The request after its head.
  Task<Next> Serve(const std::string& head);
  // Appends to out the bytes at hand, up to cb in out; whether out holds cb.
  bool TakeExactly(size_t cb, std::string& out);
  // The same, waiting for the rest.
  Task<bool> ReadExactly(size_t cb, std::string& out, unsigned& uStatus, std::string& szError);
  Task<Next> Options(const Encapsulated& enc);
  Task<Next> Reqmod(const IcapRequestHead& icap, const Encapsulated& enc, std::string_view heads);
  Task<Next> Respmod(const IcapRequestHead& icap, const Encapsulated& enc, std::string_view heads);

  // The stages of one response, up to its end.
  Task<Stage> RunResponse(RequestHead* pRequest, const ResponseHead& response);
  // The answer once the request has ended.
  Task<Next> EndResponse(const ChainResult& result);
  // Hands bytes on their way to the client through the filters; what they let
  // through goes on to Output.
  Task<ChainResult> Deliver(std::string_view data);
  // After a delivery: gives the answer that can be given now, if any. Done once
  // the request has been answered completely (204), Failed when it ended.
  enum class Answer { Later, Done, Failed };
  Task<Answer> AnswerWhenDecided();

  // The answer. What the filters let through or write: held for the choice until the
  // answer's head has gone, then sent as chunks of its body (the bytes to send, none
  // when held or dropped).
  OutBytes Output(std::string_view bytes);
  // Sends the ICAP head and the HTTP message the answer carries (head and the body
  // so far; bComplete: all of it). False, with the reason, for a message without a
  // valid head.
  Task<bool> CommitMessage(std::string_view message, bool bComplete, bool bResponse,
                           std::string& szError);
  // The same, the bytes to send appended to out.
  bool CommitBytes(std::string_view message, bool bComplete, bool bResponse, std::string& szError,
                   std::string& out);
  // From inside a filter call: a response the filters changed goes out as soon as its
  // head is complete, so that a large one is not kept until the call returns.
  void CommitFromCall();
  // Whether the answer may go out now: not during a preview, nor while a write waits.
  bool MayAnswerEarly() const;
  Task<bool> Send204();
  Task<bool> SendLastChunk();
  Task<bool> SendBytes(OutBytes bytes);
  Task<bool> SendContinue();
  Task<Next> Error(unsigned uStatus, const std::string& szDetail);
  Task<Next> ReadFailure(BodyReader::Status status);
  // Whether the client still sends body bytes after the answer.
  bool BodyStillComing() const;
  Next Finished() const;
  // A write to the client failed: logged once.
  void Broken();
  // What the filters' result says of the request's outcome (a finished request, a
  // failed one); bEnd: the result of its end, whose finishing is the filters' usual
  // way to end a response they held.
  void Note(const ChainResult& result, bool bEnd = false);
  RequestOutcome Outcome() const;

  void SetVariables(const IcapRequestHead& icap, const RequestHead* pRequest);

  IcapConnection& connection_;
  const IcapOptions& options_;
  FilterSession& session_;
  BodyReader body_;
  OutputTracker tracker_;
  IcapMethod method_ = IcapMethod::Other;
  bool bAllow204_ = false;                        // the client offered Allow: 204
  bool bCommitted_ = false;                       // the answer's head has gone out
  bool bBodyOpen_ = false;                        // the answer's body has not been ended yet
  bool bBroken_ = false;                          // writing to the client failed
  bool bWriting_ = false;                         // SendBytes waits for the client
  bool bClose_ = false;                           // the connection ends after this request
  unsigned uStatus_ = 0;                          // for the log line
  uint64_t cbIn_ = 0;                             // encapsulated body bytes read
  uint64_t cbOut_ = 0;                            // encapsulated body bytes sent back
  std::string sizeLine_;                          // of the chunk that goes out
  ChainStatus filtered_ = ChainStatus::Continue;  // what the filters did to the request
};
