// One ICAP client connection, served on a thread of its own: ICAP requests read
// one after another on the kept connection, each one handed to the filters as
// one request (the encapsulated HTTP request to the request-header stage, the
// encapsulated response as raw data), and the filters' answer sent back as 204,
// as the message they let through, or as the response they wrote themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/common/filter_chain.h"
#include "host/common/filter_module.h"
#include "host/icap/body_reader.h"
#include "host/icap/http_head.h"
#include "host/icap/icap_options.h"
#include "host/icap/icap_request.h"
#include "host/icap/icap_stream.h"
#include "host/icap/output_tracker.h"
#include "host/icap/signature_tag.h"
#include "host/icap/silent_connections.h"

// What every connection shares with the server.
struct IcapShared {
  const IcapOptions* pOptions = nullptr;
  const std::vector<FilterModule>* pFilters = nullptr;
  SignatureTag* pTag = nullptr;
  std::string szService;  // the OPTIONS answer's Service field
  int stopIdleFd = -1;    // readable once the service stops: idle connections close
  int abortFd = -1;       // readable once requests still in flight must end
  const std::atomic<bool>* pbStopping = nullptr;
  SilentConnections* pSilent = nullptr;  // connections waiting for a request
};

// Where a connection was accepted.
struct IcapPeer {
  int fd = -1;
  std::string szRemoteAddr;
  uint16_t wRemotePort = 0;
  std::string szLocalAddr;
  std::chrono::steady_clock::time_point accepted;
};

// The service's one URI path.
inline constexpr std::string_view kServicePath = "/torvane";
// The most body bytes handed to the filters at a time.
inline constexpr size_t kFilterPiece = 64 * 1024;
// The response head goes to the filters together with at least this many body
// bytes (or the whole body when it is shorter): they tell from it what it is.
inline constexpr size_t kFirstBody = 1024;

class IcapConnection final : public FilterServices {
 public:
  IcapConnection(const IcapShared& shared, const IcapPeer& peer);
  ~IcapConnection() override;
  IcapConnection(const IcapConnection&) = delete;
  IcapConnection& operator=(const IcapConnection&) = delete;

  // Serves requests until the connection ends; closes it.
  void Run();
  // Whether it was closed to make room for a new connection.
  bool ClosedToMakeRoom() const { return silent_.bClosed; }
  // Lists the new connection as silent from its accept, before its thread runs.
  void ListAsSilent();

  // FilterServices.
  const ServerVariables& Variables() const override { return vars_; }
  bool WriteToClient(const char* p, size_t cb) override;
  RequestHead* PreprocHead() override { return pPreprocHead_; }
  bool AddResponseHeaders(std::string_view lines) override;

 private:
  enum class Next { KeepOpen, Close };

  // What one ICAP request has done so far.
  struct Transaction {
    IcapMethod method = IcapMethod::Other;
    bool bAllow204 = false;       // the client offered Allow: 204
    bool bCommitted = false;      // the answer's head has gone out
    bool bBodyOpen = false;       // the answer's body has not been ended yet
    bool bBroken = false;         // writing to the client failed
    bool bClose = false;          // the connection ends after this request
    bool bHeadToFilters = false;  // the response head has been handed to the filters
    std::string szExtraFields;    // AddResponseHeaders
    unsigned uStatus = 0;         // for the log line
    uint64_t cbIn = 0;            // encapsulated body bytes read
    uint64_t cbOut = 0;           // encapsulated body bytes sent back
  };

  Next ServeRequest();
  bool ReadHead(std::string& head, bool& bIdleEnd, unsigned& uStatus, std::string& szError);
  // Waits for the first bytes of a request, listed among the silent connections.
  IoResult WaitSilent(uint32_t dwWaitMs);
  bool ReadExactly(size_t cb, std::string& out, unsigned& uStatus, std::string& szError);
  Next Options(const Encapsulated& enc);
  Next Reqmod(const IcapRequestHead& icap, const Encapsulated& enc, std::string_view heads);
  Next Respmod(const IcapRequestHead& icap, const Encapsulated& enc, std::string_view heads);

  // The stages of one response.
  Next RunResponse(RequestHead* pRequest, const ResponseHead& response);
  Next EndResponse(const ChainResult& result);
  // Hands bytes on their way to the client through the filters; what they let
  // through goes on to Output.
  ChainResult Deliver(std::string_view data);
  // After a delivery: gives the answer that can be given now, if any. Done once
  // the request has been answered completely (204), Failed when it ended.
  enum class Answer { Later, Done, Failed };
  Answer AnswerWhenDecided();

  // The answer.
  void Output(std::string_view bytes);
  // Sends the ICAP head and the HTTP message the answer carries (head and the body
  // so far; bComplete: all of it). False, with the reason, for a message without a
  // valid head.
  bool CommitMessage(std::string_view message, bool bComplete, bool bResponse,
                     std::string& szError);
  bool Send204();
  bool SendLastChunk();
  bool Send(std::string_view bytes);
  bool SendContinue();
  Next Error(unsigned uStatus, const std::string& szDetail);
  Next ReadFailure(BodyReader::Status status);
  // Whether the client still sends body bytes after the answer.
  bool BodyStillComing() const;
  Next Finished() const;

  void SetVariables(const IcapRequestHead& icap, const RequestHead* pRequest);

  const IcapShared& shared_;
  const IcapOptions& options_;
  std::string szClient_;  // "addr:port", for the log
  std::string szPeerAddr_;
  std::string szLocalAddr_;
  std::chrono::steady_clock::time_point accepted_;
  IcapStream stream_;
  BodyReader body_;
  ServerVariables vars_;
  FilterChain chain_;
  std::vector<char> rawBuffer_;  // the chunk the filters see
  RequestHead* pPreprocHead_ = nullptr;
  Transaction tx_;
  OutputTracker tracker_;
  SilentConnections::Entry silent_;
  bool bServedOne_ = false;  // a request has come on the connection
};
