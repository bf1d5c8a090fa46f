/*
 * A blocking TCP client for tests, with helpers that take HTTP/1 responses apart. ReadMore appends
 * what arrives to buffer_, and the methods that return text take their bytes from its front, so
 * whatever follows a response waits there for the next call. A failed connection shows as fd_
 * being -1, and the end of the peer's data as bEof_; both are checked before a read.
 */
#include "tests/host/support/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/support/child_process.h"

RawClient::RawClient(uint16_t wPort, const char* szFrom, int cbReceiveBuffer) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connect, because TCP agrees on the window scale during the handshake.
  if (cbReceiveBuffer > 0)
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &cbReceiveBuffer, sizeof cbReceiveBuffer);
  if (szFrom != nullptr) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, szFrom, &from.sin_addr);
    // The port in from is 0, so the kernel picks one. After a failure fd_ is -1, which skips the
    // connect and makes Connected() false.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) Close();
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(wPort);
  if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Close();
}

void RawClient::Abort() {
  if (fd_ < 0) return;
  // Lingering for 0 seconds makes close drop unsent data and send a reset instead of an orderly
  // end.
  linger reset{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  Close();
}

// Reads past buffer_: the bytes are counted and dropped, and those already pending are not
// included. A time-out also gives 0; Ended() tells the two apart. cb must be above 0, as recv of 0
// bytes would look like the end.
size_t RawClient::ReadSome(size_t cb, int timeoutMs) {
  if (fd_ < 0 || bEof_) return 0;
  pollfd pfd{fd_, POLLIN, 0};
  if (poll(&pfd, 1, timeoutMs) <= 0) return 0;
  std::string chunk(cb, '\0');
  ssize_t got = recv(fd_, chunk.data(), cb, 0);
  if (got <= 0) {
    bEof_ = true;
    return 0;
  }
  return static_cast<size_t>(got);
}

RawClient::~RawClient() { Close(); }

void RawClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void RawClient::ShutdownSending() {
  if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

bool RawClient::Send(std::string_view data) {
  size_t done = 0;
  while (fd_ >= 0 && done < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that would end the test process.
    ssize_t put = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return fd_ >= 0;
}

bool RawClient::ReadMore(int timeoutMs) {
  if (fd_ < 0 || bEof_) return false;
  pollfd pfd{fd_, POLLIN, 0};
  if (poll(&pfd, 1, timeoutMs) <= 0) return false;
  char chunk[16384];
  ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
  // An error such as a reset counts as the end, just like an orderly close.
  if (got <= 0) {
    bEof_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<size_t>(got));
  return true;
}

std::string RawClient::ReadUntilClosed(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!bEof_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // ReadMore returns false for a time-out and for the end alike; without bEof_ it was a time-out
    // or a closed socket, and waiting stops. What was read so far is still returned.
    if (left.count() <= 0 || (!ReadMore(static_cast<int>(left.count())) && !bEof_)) break;
  }
  std::string out;
  out.swap(buffer_);
  return out;
}

// One deadline covers head and body together. On failure the bytes read stay in buffer_, so a
// later call can continue with them.
std::string RawClient::ReadResponse(int timeoutMs, bool bHeadRequest) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  auto left = [&] {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                deadline - std::chrono::steady_clock::now())
                                .count());
  };
  size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (left() <= 0 || !ReadMore(left())) return "";
  }
  size_t cbBody = 0;
  bool bChunked = false;
  std::string head = buffer_.substr(0, end);
  // Starting at the first line break skips the status line. Each header begins at pos + 2, and
  // "Content-Length:" has 15 characters, so its value is read from pos + 17.
  for (size_t pos = head.find("\r\n"); pos != std::string::npos; pos = head.find("\r\n", pos + 2)) {
    if (!bHeadRequest && strncasecmp(head.c_str() + pos + 2, "Content-Length:", 15) == 0)
      cbBody = strtoul(head.c_str() + pos + 17, nullptr, 10);
    if (!bHeadRequest && strncasecmp(head.c_str() + pos + 2, "Transfer-Encoding: chunked", 26) == 0)
      bChunked = true;
  }
  while (bChunked) {
    // Decodes from the body's start on every pass and sets cbBody to 0 until the last chunk is
    // there. The shortest complete body, "0\r\n\r\n", has 5 bytes, so 0 can only mean incomplete.
    Dechunk(std::string_view(buffer_).substr(end + 4), &cbBody);
    if (cbBody != 0) break;
    if (left() <= 0 || !ReadMore(left())) return "";
  }
  while (buffer_.size() < end + 4 + cbBody) {
    if (left() <= 0 || !ReadMore(left())) return "";
  }
  std::string response = buffer_.substr(0, end + 4 + cbBody);
  // With end = 60 and a body of 5 bytes, 69 bytes go; a pipelined response behind them becomes the
  // new front.
  buffer_.erase(0, end + 4 + cbBody);
  return response;
}

bool RawClient::ClosedWithin(int timeoutMs) {
  ReadUntilClosed(timeoutMs);
  return bEof_;
}

int StatusOf(std::string_view response) {
  // "HTTP/1.1 200" is 12 characters, with the code at 9 to 11.
  if (response.size() < 12 || response.substr(0, 5) != "HTTP/") return 0;
  return atoi(std::string(response.substr(9, 3)).c_str());
}

std::string BodyOf(std::string_view response) {
  size_t end = response.find("\r\n\r\n");
  return end == std::string_view::npos ? std::string() : std::string(response.substr(end + 4));
}

// For "5\r\nhello\r\n0\r\n\r\n" the first chunk's data starts at 3 and the next size line at 10;
// the zero chunk's line ends at 13, and the closing line break makes cbUsed 15.
std::string Dechunk(std::string_view data, size_t* pcbUsed) {
  std::string content;
  size_t cbUsed = 0;
  for (size_t at = 0;;) {
    size_t lineEnd = data.find("\r\n", at);
    if (lineEnd == std::string_view::npos) break;
    std::string line(data.substr(at, lineEnd - at));
    char* pEnd = nullptr;
    size_t cb = strtoul(line.c_str(), &pEnd, 16);
    // A size line needs a hex number, optionally followed by an extension after ';'.
    if (pEnd == line.c_str() || (*pEnd != '\0' && *pEnd != ';')) break;
    size_t dataAt = lineEnd + 2;
    if (cb == 0) {
      if (data.substr(dataAt, 2) == "\r\n") cbUsed = dataAt + 2;
      break;
    }
    // A chunk that has not fully arrived is left out, so content holds whole chunks only.
    if (data.size() < dataAt + cb + 2 || data.substr(dataAt + cb, 2) != "\r\n") break;
    content += data.substr(dataAt, cb);
    at = dataAt + cb + 2;
  }
  if (pcbUsed != nullptr) *pcbUsed = cbUsed;
  return content;
}

bool WaitUntilAccepting(ChildProcess& child, uint16_t wPort) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Checking the child ends the wait early when the server exits, for example over its
  // configuration.
  while (std::chrono::steady_clock::now() < deadline && child.Running()) {
    RawClient probe(wPort);
    if (probe.Connected()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}
