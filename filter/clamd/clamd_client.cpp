/*
 * Carries one command to one clamd over a fresh DeadlineSocket and reads back one NUL-terminated
 * answer. PingClamd and ScanOnClamd both connect through ConnectTo and read through ReadAnswer; in
 * between, a scan goes through PassDescriptor for a local address and Stream for any other. A scan
 * reports Unreachable only when no connection was made; trouble after that becomes Failed, and the
 * caller's choice to try another server rests on this difference.
 */
#include "filter/clamd/clamd_client.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// An answer longer than this is none of clamd's.
constexpr size_t kLongestAnswer = 4096;
constexpr size_t kStreamChunk = 64 * 1024;
// After clamd closed a stream it found too long, how long its answer may take to come.
constexpr std::chrono::milliseconds kLateAnswer{500};

// The lengths are spelled out because the closing NUL is part of each command: zPING is 5
// characters plus the NUL, so 6. Built from the literal alone, the view would end before the NUL.
constexpr std::string_view kPing("zPING\0", 6);
constexpr std::string_view kFildes("zFILDES\0", 8);
constexpr std::string_view kInstream("zINSTREAM\0", 10);

bool ConnectTo(const std::vector<Endpoint>& endpoints, SocketDeadline deadline,
               DeadlineSocket* socket, std::string* error) {
  // One limit covers all endpoints together: if the first uses up the 2 seconds, those after it
  // get no time of their own. On failure *error holds the text of the last endpoint tried.
  const SocketDeadline connectBy =
      std::min(deadline, std::chrono::steady_clock::now() + kClamdConnectTimeout);
  if (endpoints.empty()) *error = "no address";
  for (const Endpoint& endpoint : endpoints) {
    std::string why;
    const SocketResult result = socket->Connect(endpoint, connectBy, &why);
    if (result == SocketResult::Done) return true;
    *error = SocketResultText(result, why);
  }
  return false;
}

// Reads one answer up to its NUL. Done with *answer; a too long answer is Done too, with
// *tooLong set.
SocketResult ReadAnswer(DeadlineSocket& socket, SocketDeadline deadline, std::string* answer,
                        bool* tooLong, std::string* error) {
  char buffer[512];
  while (true) {
    size_t got = 0;
    const SocketResult result = socket.Receive(buffer, sizeof buffer, &got, deadline, error);
    if (result != SocketResult::Done) return result;
    const char* end = static_cast<const char*>(std::memchr(buffer, '\0', got));
    // Bytes behind the NUL in the same read are dropped, as the connection carries a single
    // answer.
    answer->append(buffer, end != nullptr ? static_cast<size_t>(end - buffer) : got);
    // Tested before the NUL is considered, so an answer of 4097 bytes is too long even when its
    // end has arrived.
    if (answer->size() > kLongestAnswer) {
      *tooLong = true;
      return SocketResult::Done;
    }
    if (end != nullptr) return SocketResult::Done;
  }
}

// A passed deadline gives ClamdTimeout; every other result handed in here counts as ClamdDied.
ClamdExchange Failure(SocketResult result, const std::string& error, const char* during) {
  ClamdExchange exchange;
  exchange.eResult = ClamdExchange::Result::Failed;
  exchange.szReason = result == SocketResult::TimedOut ? "ClamdTimeout" : "ClamdDied";
  exchange.szText = std::string(during) + ": " + SocketResultText(result, error);
  return exchange;
}

ClamdExchange Answered(const std::string& reply, bool tooLong, ClamdSubject subject) {
  ClamdExchange exchange;
  exchange.eResult = ClamdExchange::Result::Answered;
  exchange.answer = tooLong ? ClamdAnswer{ClamdAnswer::Kind::Malformed, "an answer too long"}
                            : ParseClamdAnswer(reply, subject);
  return exchange;
}

ClamdExchange TakeAnswer(DeadlineSocket& socket, SocketDeadline deadline, ClamdSubject subject) {
  std::string reply;
  std::string error;
  bool tooLong = false;
  const SocketResult result = ReadAnswer(socket, deadline, &reply, &tooLong, &error);
  if (result != SocketResult::Done) return Failure(result, error, "waiting for the answer");
  return Answered(reply, tooLong, subject);
}

// The file in chunks, each after its length in network order, then a chunk of length 0.
ClamdExchange Stream(DeadlineSocket& socket, int file, SocketDeadline deadline) {
  std::string error;
  SocketResult result = socket.Send(kInstream, deadline, &error);
  // The length and the data share one buffer, so each chunk goes out in one send. A full read of
  // 65536 bytes gets the length bytes 00 01 00 00.
  std::string chunk(4 + kStreamChunk, '\0');
  while (result == SocketResult::Done) {
    ssize_t got;
    do {
      got = read(file, chunk.data() + 4, kStreamChunk);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      // eResult keeps its default, Failed: the fault is in the local file, and szReason tells it
      // apart from a clamd that died.
      ClamdExchange exchange;
      exchange.szReason = "ScanFileRead";
      exchange.szText = std::string("reading the scan file: ") + std::strerror(errno);
      return exchange;
    }
    const uint32_t length = htonl(static_cast<uint32_t>(got));
    std::memcpy(chunk.data(), &length, 4);
    // A Readable result ends the loop before the whole file is sent: clamd has already said
    // something, and the switch below goes on to read it.
    result = socket.SendUnlessReadable(std::string_view(chunk.data(), 4 + static_cast<size_t>(got)),
                                       deadline, &error);
    // Tested after the send, so that the end of the file still goes out as the zero length that
    // closes the stream. An empty file sends just that.
    if (got == 0) break;
  }
  switch (result) {
    case SocketResult::Done:
    case SocketResult::Readable:
      return TakeAnswer(socket, deadline, ClamdSubject::Stream);
    case SocketResult::Closed:
    case SocketResult::Broken: {
      // clamd closes a stream that passes its StreamMaxLength after saying so.
      const SocketDeadline late =
          std::min(deadline, std::chrono::steady_clock::now() + kLateAnswer);
      // If an answer can still be read it wins over the send error, so a size limit reaches the
      // caller as clamd's own text and not as ClamdDied.
      ClamdExchange answer = TakeAnswer(socket, late, ClamdSubject::Stream);
      if (answer.eResult == ClamdExchange::Result::Answered) return answer;
      return Failure(result, error, "streaming the file");
    }
    default:
      return Failure(result, error, "streaming the file");
  }
}

ClamdExchange PassDescriptor(DeadlineSocket& socket, int file, SocketDeadline deadline) {
  std::string error;
  SocketResult result = socket.Send(kFildes, deadline, &error);
  if (result == SocketResult::Done) {
    // On a stream socket a descriptor travels beside ordinary data and needs at least one byte to
    // go with; the single NUL is that byte.
    result = socket.SendWithDescriptor(std::string_view("\0", 1), file, deadline, &error);
  }
  if (result != SocketResult::Done) return Failure(result, error, "passing the file");
  return TakeAnswer(socket, deadline, ClamdSubject::Descriptor);
}

}  // namespace

bool PingClamd(const std::vector<Endpoint>& endpoints, SocketDeadline deadline,
               std::string* error) {
  DeadlineSocket socket;
  if (!ConnectTo(endpoints, deadline, &socket, error)) return false;
  SocketResult result = socket.Send(kPing, deadline, error);
  std::string reply;
  bool tooLong = false;
  if (result == SocketResult::Done) result = ReadAnswer(socket, deadline, &reply, &tooLong, error);
  if (result != SocketResult::Done) {
    *error = SocketResultText(result, *error);
    return false;
  }
  if (reply == "PONG") return true;
  *error = "PING answered with something else than PONG";
  return false;
}

ClamdExchange ScanOnClamd(const ServiceAddress& address, const std::vector<Endpoint>& endpoints,
                          int file, SocketDeadline deadline) {
  DeadlineSocket socket;
  std::string error;
  if (!ConnectTo(endpoints, deadline, &socket, &error)) {
    ClamdExchange exchange;
    exchange.eResult = ClamdExchange::Result::Unreachable;
    exchange.szReason = "ClamdUnreachable";
    exchange.szText = error;
    return exchange;
  }
  return address.bLocal ? PassDescriptor(socket, file, deadline) : Stream(socket, file, deadline);
}
