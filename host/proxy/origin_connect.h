// Opening a TCP connection to an origin server (or a tunnel's far end) within a
// time-out, with a reason text for the error page when it fails.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

struct ConnectOutcome {
  bool bOk = false;
  bool bTimedOut = false;
  std::string szReason;  // why it failed, for the log and the error page
};

// Resolves host and tries its addresses in turn until one connects; the socket is
// left non-blocking with TCP_NODELAY.
ConnectOutcome ConnectToOrigin(boost::asio::io_context& io, const std::string& szHost,
                               uint16_t wPort, uint32_t dwTimeoutMs,
                               boost::asio::ip::tcp::socket& socket);

// Sets the options every socket of the host has: non-blocking, TCP_NODELAY.
void PrepareSocket(boost::asio::ip::tcp::socket& socket);
