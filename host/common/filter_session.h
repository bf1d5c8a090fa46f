// The filters' side of one client connection, the same for every front door: the
// filter chain with its contexts, the server variables, the chunk the filters are
// shown, the fields they add to a response and what they write to the client.
// Every call into the filters runs off the event loop (a call may block for a scan);
// each request's SF_NOTIFY_END_OF_REQUEST is called exactly once.
#pragma once

// clang-format off
#include "host/net/task.h"  // first: it brings Asio's awaitable
// clang-format on
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/common/counters.h"
#include "host/common/filter_chain.h"
#include "host/common/filter_module.h"
#include "host/common/held_trickle.h"
#include "host/common/request_head.h"
#include "host/common/server_variables.h"
#include "host/net/event_loop.h"
#include "host/net/socket_io.h"

class FilterSession final : public FilterServices {
 public:
  // Where the bytes the filters let through, or write themselves, go: the front door's
  // framing of them, then its client.
  class Output {
   public:
    virtual ~Output() = default;
    // On the loop: sends what the filters let through; false once the client is gone.
    virtual Task<bool> Send(OutBytes data) = 0;
    // From inside a filter call (WriteClient): true once the bytes are written; false
    // with the last error set.
    virtual bool WriteFromCall(std::string_view bytes) = 0;
    // Where a trickle of the held response goes; null: this output does not trickle.
    virtual HeldTrickle::Sink* Trickle() { return nullptr; }
  };

  // What delivering bytes through the filters came to.
  struct Delivered {
    ChainResult result;  // Continue unless a filter finished or failed the request
    bool bSent = true;   // false: the client is gone
  };

  // counts: where the calls into the filters and their time are counted.
  FilterSession(const std::vector<FilterModule>& modules, EventLoop& loop, LoopCounters& counts);
  ~FilterSession() override;
  FilterSession(const FilterSession&) = delete;
  FilterSession& operator=(const FilterSession&) = delete;

  // The output of the current request (none: WriteClient fails).
  void SetOutput(Output* pOutput) { pOutput_ = pOutput; }
  ServerVariables& Vars() { return vars_; }

  // A new request: every filter gets its notifications again. bSecurePort: the
  // request came over TLS. bResponseFields: a response passes through this request,
  // so AddResponseHeaders may add fields to it.
  void BeginRequest(bool bSecurePort, bool bResponseFields = true);
  // Whether any filter takes this notification for the current request.
  bool Wants(DWORD dwNotification) const { return chain_.Wants(dwNotification); }

  // SF_NOTIFY_PREPROC_HEADERS on head, which the filters may change.
  Task<ChainResult> PreprocHeaders(RequestHead& head);
  // The fields AddResponseHeaders gave, as complete lines.
  const std::string& ResponseFields() const { return szResponseFields_; }
  // The response head goes to the filters now: no more fields can be added to it.
  void CloseResponseFields() { bResponseFields_ = false; }
  // Hands bytes on their way to the client through the filters (SF_NOTIFY_SEND_RAW_DATA,
  // all pieces as one chunk in a buffer they may change), then sends what they let
  // through; without a filter taking raw data, the bytes go as they are.
  Task<Delivered> Deliver(OutBytes data);
  // SF_NOTIFY_END_OF_REQUEST, once per request: a second call gives Continue.
  Task<ChainResult> EndOfRequest();
  // True when no filter takes SF_NOTIFY_END_OF_REQUEST for the request (its end then
  // counts as called): the caller spares the coroutine.
  bool EndOfRequestUnwanted() {
    if (!bEndedRequest_ && chain_.Wants(SF_NOTIFY_END_OF_REQUEST)) return false;
    bEndedRequest_ = true;
    return true;
  }
  // After the request's end, on the loop: the trickle of a held response ends. True
  // when the filter had not stopped it and bytes of it had gone out (HeldTrickle::End).
  bool EndTrickle() { return trickle_.End(); }
  // When the connection closes.
  Task<void> EndOfNetSession();
  // Gives back the chunk buffer (the connection is idle).
  void ReleaseBuffers();

  // FilterServices: called from inside filter calls.
  const ServerVariables& Variables() const override { return vars_; }
  bool WriteToClient(const char* p, size_t cb) override;
  RequestHead* PreprocHead() override { return pPreprocHead_; }
  bool AddResponseHeaders(std::string_view lines) override;
  BOOL TrickleHeldResponse(HTTP_FILTER_TRICKLE& request) override;

 private:
  // A call into the filters, off the loop, counted with its time. fn is the caller's
  // temporary, alive for the whole co_await: no frame of its own is needed to keep it.
  template <typename Fn>
  Task<void> Call(Fn&& fn) {
    return loop_.RunBlocking(fn, &counts_);
  }

  EventLoop& loop_;
  LoopCounters& counts_;
  ServerVariables vars_;
  FilterChain chain_;
  Output* pOutput_ = nullptr;
  RequestHead* pPreprocHead_ = nullptr;
  std::string szResponseFields_;
  bool bResponseFields_ = false;
  bool bEndedRequest_ = false;
  HeldTrickle trickle_;
  std::unique_ptr<char[]> rawBuffer_;  // the chunk the filters see, while requests come
  size_t cbRawBuffer_ = 0;
};
