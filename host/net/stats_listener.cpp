/*
 * Serves small HTTP answers to permitted clients, one coroutine for each connection. Listen must
 * succeed before Start, which hands the socket to an acceptor on the loop and spawns AcceptLoop.
 * That spawns ServeOne, which checks the client's address, reads a head under a deadline, has
 * AnswerText turn it into a reply and closes. The count of active connections needs no lock, since
 * it is touched only on the loop.
 */
#include "host/net/stats_listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>

#include "host/common/host_log.h"
#include "host/common/reason_phrase.h"
#include "host/net/listen_socket.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr size_t kMaxHead = 8192;
constexpr auto kRequestTime = std::chrono::seconds(3);
constexpr unsigned kMaxConnections = 16;

// Content-Length gives the size of the body even when bHead leaves the body out.
std::string Response(const StatsAnswer& answer, bool bHead = false) {
  std::string text = "HTTP/1.1 " + std::to_string(answer.uStatus) + " " +
                     ReasonPhrase(answer.uStatus) + "\r\nContent-Type: " + answer.szContentType +
                     "\r\nContent-Length: " + std::to_string(answer.body.size()) +
                     "\r\nCache-Control: no-store\r\nConnection: close\r\n";
  if (answer.uStatus == 405) text += "Allow: GET\r\n";
  text += "\r\n";
  if (!bHead) text += answer.body;
  return text;
}

StatsAnswer Plain(unsigned uStatus, std::string body) {
  StatsAnswer answer;
  answer.uStatus = uStatus;
  answer.body = std::move(body);
  return answer;
}

}  // namespace

StatsListener::StatsListener(std::string szHost, uint16_t wPort, std::vector<AddressRange> allowed)
    : szHost_(std::move(szHost)),
      wPort_(wPort),
      allowed_(allowed.empty() ? LoopbackRanges() : std::move(allowed)) {}

// listenFd_ is still set here only if the acceptor never took the socket over.
StatsListener::~StatsListener() {
  pAcceptor_.reset();
  if (listenFd_ >= 0) close(listenFd_);
}

bool StatsListener::Listen(std::string& szError) {
  listenFd_ = ListenOn(szHost_, wPort_, 64, SOCK_NONBLOCK, szBound_, szError);
  if (listenFd_ < 0) return false;
  WarnIfReachable(szHost_, szBound_);
  return true;
}

void StatsListener::Start(EventLoop& loop, Answerer answerer) {
  pLoop_ = &loop;
  answerer_ = std::move(answerer);
  loop.Add(this);
  loop.Post([this] {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    // The acceptor has to be told the protocol of a socket it did not open, so the family is read
    // from the bound address.
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    pAcceptor_ = std::make_unique<tcp::acceptor>(pLoop_->Io());
    boost::system::error_code ec;
    pAcceptor_->assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listenFd_, ec);
    // After a failure listenFd_ keeps its value, so the destructor still closes the socket.
    if (ec) {
      HostLogError("stats endpoint %s: %s", szBound_.c_str(), ec.message().c_str());
      return;
    }
    listenFd_ = -1;  // the acceptor's now
    asio::co_spawn(pLoop_->Io(), AcceptLoop(), asio::detached);
  });
}

// Closing the acceptor ends the pending accept, and AcceptLoop returns; connections already being
// served go on.
void StatsListener::OnStop(bool) {
  if (pAcceptor_) {
    boost::system::error_code ec;
    pAcceptor_->close(ec);
  }
}

Task<void> StatsListener::AcceptLoop() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket =
        co_await pAcceptor_->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // The second test covers an accept that had completed before the acceptor was closed: its
    // error code does not show the stop.
    if (ec == asio::error::operation_aborted || !pAcceptor_->is_open()) co_return;
    if (ec) continue;
    if (uActive_ >= kMaxConnections) continue;  // the socket closes as it goes
    asio::co_spawn(pLoop_->Io(), ServeOne(std::move(socket)), asio::detached);
  }
}

Task<void> StatsListener::ServeOne(tcp::socket accepted) {
  ++uActive_;
  // Gives the place back however the coroutine ends, the early return after a failed read
  // included.
  struct Leave {
    unsigned& u;
    ~Leave() { --u; }
  } leave{uActive_};
  // Shared with the deadline's handler, which may run after this frame has ended.
  auto pSocket = std::make_shared<tcp::socket>(std::move(accepted));
  tcp::socket& socket = *pSocket;

  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  getpeername(socket.native_handle(), reinterpret_cast<sockaddr*>(&addr), &len);
  uint16_t wPort = 0;
  const std::string szPeer = SocketAddressText(addr, wPort);

  asio::steady_timer deadline(socket.get_executor());
  deadline.expires_after(kRequestTime);
  // An expiry comes without an error and cancels whatever the socket is waiting for; a cancelled
  // timer comes with one and does nothing. The weak pointer keeps the handler from holding the
  // socket open.
  deadline.async_wait(
      [weak = std::weak_ptr<tcp::socket>(pSocket)](const boost::system::error_code& ec) {
        if (auto p = weak.lock(); p && !ec) {
          boost::system::error_code ignored;
          p->cancel(ignored);
        }
      });

  std::string reply;
  // Decided before anything is read, so a refused client gets its 403 whatever it sends.
  if (!AddressAllowed(allowed_, szPeer)) {
    HostLog("stats endpoint: client %s:%u: 403, an address that --stats-allow does not name",
            szPeer.c_str(), wPort);
    reply = Response(Plain(403, "Forbidden\n"));
  } else {
    asio::streambuf in(kMaxHead);
    boost::system::error_code ec;
    const size_t cb = co_await asio::async_read_until(
        socket, in, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
    // The stream buffer holds at most kMaxHead bytes; not_found means it filled up without a blank
    // line.
    if (ec == asio::error::not_found) {
      reply = Response(Plain(400, "Request head too large\n"));
    } else if (ec) {
      deadline.cancel();
      co_return;
    } else {
      const auto data = in.data();
      // cb counts up to and including the blank line; the buffer may hold more bytes after it,
      // which are ignored.
      std::string head(asio::buffers_begin(data), asio::buffers_begin(data) + cb);
      reply = AnswerText(head, answerer_);
    }
  }
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(reply),
                             asio::redirect_error(asio::use_awaitable, ec));
  deadline.cancel();
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

// For "GET /metrics?x=1 HTTP/1.1" the spaces are at 3 and 16, so the target is the 12 characters
// from 4 on, and the answerer gets "/metrics".
std::string StatsListener::AnswerText(std::string_view head, const Answerer& answerer) {
  const size_t lineEnd = head.find("\r\n");
  const std::string_view line = head.substr(0, lineEnd);
  const size_t sp1 = line.find(' ');
  // Without a first space the second is missing too, so the one test below catches both.
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.substr(sp2 + 1).rfind("HTTP/1.", 0) != 0)
    return Response(Plain(400, "Bad request\n"));
  const std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // Comes after the check of the line's form: "POST / HTTP/1.1" gets 405, while "POST /" gets 400.
  if (method != "GET") return Response(Plain(405, "Only GET\n"));
  target = target.substr(0, target.find('?'));
  return Response(answerer(target));
}
