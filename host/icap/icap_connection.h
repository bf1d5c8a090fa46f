// One ICAP client connection, a coroutine on the event loop that owns it: ICAP
// requests read one after another on the kept connection (keep-alive), each served by
// an IcapTransaction, then the connection closes.
#pragma once

// clang-format off
#include "host/net/task.h"  // first: it brings Asio's awaitable
// clang-format on
#include <cstdint>
#include <string>
#include <vector>

#include "host/common/filter_module.h"
#include "host/common/filter_session.h"
#include "host/icap/icap_options.h"
#include "host/icap/signature_tag.h"
#include "host/net/connection_server.h"
#include "host/net/loop_connection.h"

// What every connection shares with the server.
struct IcapShared {
  const IcapOptions* pOptions = nullptr;
  const std::vector<FilterModule>* pFilters = nullptr;
  SignatureTag* pTag = nullptr;
  std::string szService;         // the OPTIONS answer's Service field
  unsigned uMaxConnections = 0;  // the OPTIONS answer's Max-Connections field
  const std::atomic<bool>* pbStopping = nullptr;
};

class IcapConnection final : public LoopConnection {
 public:
  IcapConnection(const IcapShared& shared, EventLoop& loop, const Peer& peer,
                 SilentList::Entry& silent, LoopCounters& counts);
  ~IcapConnection() override;

  // Serves requests until the connection ends; closes it.
  Task<void> Run();

  // What its transactions use.
  const IcapShared& Shared() const { return shared_; }
  const IcapOptions& Options() const { return options_; }
  const std::string& PeerAddress() const { return szPeerAddr_; }
  const std::string& LocalAddress() const { return szLocalAddr_; }
  FilterSession& Session() { return session_; }
  // When the wait for the next request began: the accept for a new connection, now for
  // a kept one.
  Clock::time_point WaitStart() const { return bServedOne_ ? Clock::now() : Accepted(); }
  // Waits for the first bytes of a request, listed among the loop's silent connections:
  // a new connection's first within the client and idle time-outs from its accept, a
  // kept one's within the idle time-out from since (WaitStart). Ok once bytes came;
  // anything else ends the connection, logged where it was not the client's doing.
  Task<IoResult> WaitForRequest(Clock::time_point since);
  // A request's head has come: the connection is a kept one from now on.
  void HeadArrived() { bServedOne_ = true; }

 private:
  void ReleaseBuffers() override;

  const IcapShared& shared_;
  const IcapOptions& options_;
  std::string szPeerAddr_;
  std::string szLocalAddr_;
  FilterSession session_;
  bool bServedOne_ = false;  // a request has come on the connection
};
