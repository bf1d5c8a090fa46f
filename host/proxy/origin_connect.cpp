/*
 * Opens a TCP connection to an origin in a blocking way: it resolves the name, then tries the
 * addresses one after another against a single deadline. The outcome carries either success, with
 * the connected socket left in the caller's object, or a reason text and whether time ran out.
 */
#include "host/proxy/origin_connect.h"

#include <chrono>
#include <cstring>

#include "host/proxy/error_pages.h"
#include "host/proxy/socket_io.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void PrepareSocket(tcp::socket& socket) {
  // Both calls report into ec, which is dropped: a socket that refuses an option is used all the
  // same, and nothing is thrown.
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  socket.set_option(tcp::no_delay(true), ec);
}

ConnectOutcome ConnectToOrigin(asio::io_context& io, const std::string& szHost, uint16_t wPort,
                               uint32_t dwTimeoutMs, tcp::socket& socket) {
  ConnectOutcome outcome;
  std::string szWhere = szHost + ":" + std::to_string(wPort);
  // Set before the name is resolved, so a slow lookup takes its time from the connection attempts.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwTimeoutMs);

  tcp::resolver resolver(io);
  boost::system::error_code ec;
  auto endpoints =
      resolver.resolve(szHost, std::to_string(wPort), tcp::resolver::numeric_service, ec);
  if (ec || endpoints.empty()) {
    outcome.szReason = "the origin server " + szWhere +
                       " cannot be found: " + (ec ? ec.message() : std::string("no address"));
    return outcome;
  }

  std::string szLastError = "no address";
  for (const auto& entry : endpoints) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome.bTimedOut = true;
      break;
    }
    // A named copy, because data() points into it while ConnectWithin runs.
    tcp::endpoint endpoint = entry.endpoint();
    // An open socket cannot be opened again, and the next address may be of the other IP family.
    socket.close(ec);
    socket.open(endpoint.protocol(), ec);
    if (ec) {
      szLastError = ec.message();
      continue;
    }
    PrepareSocket(socket);
    // Each try gets only what is left: of 10000 ms, a refusal after 4000 leaves 6000 for the next
    // address.
    IoResult result =
        ConnectWithin(socket.native_handle(), endpoint.data(),
                      static_cast<uint32_t>(endpoint.size()), static_cast<uint32_t>(left.count()));
    if (result.status == IoStatus::Ok) {
      outcome.bOk = true;
      return outcome;
    }
    if (result.status == IoStatus::TimedOut) {
      outcome.bTimedOut = true;
      break;
    }
    szLastError = strerror(result.iErrno);
  }
  socket.close(ec);
  if (outcome.bTimedOut) {
    outcome.szReason = "the origin server " + szWhere + " did not accept a connection within " +
                       SecondsText(dwTimeoutMs);
  } else {
    outcome.szReason = "the origin server " + szWhere + " cannot be reached: " + szLastError;
  }
  return outcome;
}
