// One exchange with one clamd: a PING, or the scan of an open file, passed as its
// descriptor (FILDES) to a clamd on a local socket, or streamed (zINSTREAM) to one over
// TCP. Every wait ends at the deadline; the connection is closed after the exchange.
#pragma once

#include <string>
#include <vector>

#include "filter/clamd/clamd_answer.h"
#include "filter/core/deadline_socket.h"
#include "filter/core/service_address.h"

// How an exchange ended.
struct ClamdExchange {
  enum class Result : uint8_t {
    Answered,     // szAnswer holds the reply
    Unreachable,  // no endpoint took the connection: the next address may
    Failed,       // connected, but no whole answer came; szReason names why
  };
  Result eResult = Result::Failed;
  ClamdAnswer answer;
  std::string szReason;  // Failed: "ClamdDied", "ClamdTimeout", "ScanFileRead"
  std::string szText;    // what happened, for the log
};

// The longest a connect waits, within the exchange's deadline.
inline constexpr std::chrono::milliseconds kClamdConnectTimeout{2000};

// PING; true when clamd answered PONG.
bool PingClamd(const std::vector<Endpoint>& endpoints, SocketDeadline deadline, std::string* error);
// Scans the open file (its offset at 0) on the clamd at endpoints: FILDES to a local
// socket, zINSTREAM to a TCP one.
ClamdExchange ScanOnClamd(const ServiceAddress& address, const std::vector<Endpoint>& endpoints,
                          int file, SocketDeadline deadline);
