// The stats endpoint of a host: a small HTTP/1.1 listener of its own on one event loop,
// for a metrics scraper and a health check. Only GET; one request per connection; a
// head of at most 8 KB within 3 s; at most 16 connections at once; only the clients the
// allowed ranges name (loopback without any), others get 403.
#pragma once

// clang-format off
#include "host/net/task.h"  // first: it brings Asio's awaitable
// clang-format on
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/common/client_access.h"
#include "host/net/event_loop.h"

// An answer of the endpoint.
struct StatsAnswer {
  unsigned uStatus = 404;
  std::string szContentType = "text/plain; charset=utf-8";
  std::string body;
};

class StatsListener final : public LoopMember {
 public:
  // Called on the loop with the request's path (without its query).
  using Answerer = std::function<StatsAnswer(std::string_view path)>;

  StatsListener(std::string szHost, uint16_t wPort, std::vector<AddressRange> allowed);
  ~StatsListener() override;
  StatsListener(const StatsListener&) = delete;
  StatsListener& operator=(const StatsListener&) = delete;

  // Binds and listens; false with the reason.
  bool Listen(std::string& szError);
  const std::string& BoundAddress() const { return szBound_; }
  // Serves on the loop until it stops.
  void Start(EventLoop& loop, Answerer answerer);
  // LoopMember: stops taking connections.
  void OnStop(bool bAbort) override;

  // The answer to a request head (the bytes up to its blank line), for the tests.
  static std::string AnswerText(std::string_view head, const Answerer& answerer);

 private:
  Task<void> AcceptLoop();
  Task<void> ServeOne(boost::asio::ip::tcp::socket accepted);

  std::string szHost_;
  uint16_t wPort_;
  std::vector<AddressRange> allowed_;
  int listenFd_ = -1;
  std::string szBound_;
  EventLoop* pLoop_ = nullptr;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> pAcceptor_;
  Answerer answerer_;
  unsigned uActive_ = 0;
};
