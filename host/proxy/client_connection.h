// One client connection of the host, served on a thread of its own: requests read
// one after another (keep-alive), handed to the filters, forwarded to their origin
// servers or relayed as CONNECT tunnels, and the responses passed back through the
// filters.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/proxy/filter_chain.h"
#include "host/proxy/filter_module.h"
#include "host/proxy/input_buffer.h"
#include "host/proxy/message_parser.h"
#include "host/proxy/options.h"
#include "host/proxy/request_head.h"
#include "host/proxy/server_variables.h"
#include "host/proxy/target_uri.h"

// What every connection shares with the server.
struct ProxyShared {
  const ProxyOptions* pOptions = nullptr;
  const std::vector<FilterModule>* pFilters = nullptr;
  int stopIdleFd = -1;  // readable once the host stops: connections between requests close
  int abortFd = -1;     // readable once requests still in flight must end
  const std::atomic<bool>* pbStopping = nullptr;
};

// Where a client connection was accepted.
struct ClientEndpoints {
  int fd = -1;
  std::string szRemoteAddr;
  uint16_t wRemotePort = 0;
  std::string szLocalAddr;
};

class ClientConnection final : public FilterServices {
 public:
  ClientConnection(const ProxyShared& shared, const ClientEndpoints& endpoints);
  ~ClientConnection() override;
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // Serves requests until the connection ends; closes it.
  void Run();

  // FilterServices.
  const ServerVariables& Variables() const override { return vars_; }
  bool WriteToClient(const char* p, size_t cb) override;
  RequestHead* PreprocHead() override { return pPreprocHead_; }
  bool AddResponseHeaders(std::string_view lines) override;

 private:
  enum class Next { KeepOpen, Close };
  enum class HeadRead { Ok, Gone, TimedOut, Malformed };
  enum class Delivery { Ok, ClientGone, Finished, Error };
  enum class BodyRelay { Ok, ClientGone, ClientTimedOut, Malformed, OriginFailed };
  enum class ResponseEnd { Done, Retry };

  // What one request has done so far.
  struct RequestState {
    bool bClientKeepAlive = false;
    bool bHeadToFilters = false;  // the response head has been handed on
    uint64_t cbToClient = 0;      // bytes of this request that reached the client
    uint64_t cbExpected = 0;      // what a complete, unaltered response amounts to
    std::string szExtraFields;    // AddResponseHeaders
    unsigned uStatus = 0;         // for the log line
    ChainResult filterEnd;        // the filter result that ended the request
  };

  Next HandleRequest();
  Next ProcessRequest(RequestParser& parser, RequestHead& head);
  HeadRead ReadRequestHead(RequestParser& parser, std::string& szError);
  Next EndedByFilter(const ChainResult& result);
  // An error page, when no byte of a response has been handed on yet; then Close.
  Next ErrorPage(unsigned uStatus, const std::string& szDetail);

  // CONNECT: a blind tunnel to the authority (connect_tunnel.cpp).
  Next Tunnel(const RequestHead& head);

  // Forwarding to the origin and relaying its answer (forward_request.cpp,
  // relay_response.cpp).
  Next Forward(RequestParser& parser, const RequestHead& head, const TargetUri& uri);
  bool OpenOrigin(const TargetUri& uri, bool& bReused, unsigned& uErrorStatus,
                  std::string& szError);
  void CloseOrigin();
  BodyRelay RelayRequestBody(RequestParser& parser, BodyFraming framing);
  Next RelayResponse(const TargetUri& uri, bool bHeadRequest, bool bMayRetry, ResponseEnd& end);
  // Hands bytes on their way to the client through the filters, then sends what
  // they let through.
  Delivery Deliver(std::string_view data);
  bool SendToClient(const char* p, size_t cb);

  const ProxyShared& shared_;
  const ProxyOptions& options_;
  int clientFd_;
  std::string szClient_;  // "addr:port", for the log
  ServerVariables vars_;
  FilterChain chain_;
  InputBuffer clientIn_;
  InputBuffer originIn_;
  std::string body_;             // body content between the parser and its destination
  std::vector<char> rawBuffer_;  // the chunk the filters see
  RequestHead* pPreprocHead_ = nullptr;
  RequestState req_;

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket origin_;
  std::string szOriginKey_;  // host:port of the open origin connection
};
