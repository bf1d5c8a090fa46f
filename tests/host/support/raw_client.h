// A client socket to the proxy for what curl cannot send: malformed requests,
// pipelined requests, a client that goes away.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class RawClient {
 public:
  // szFrom: the loopback address to connect from (e.g. "127.0.0.2"), or null;
  // cbReceiveBuffer: a small receive buffer for a client that reads slowly, or 0.
  explicit RawClient(uint16_t wPort, const char* szFrom = nullptr, int cbReceiveBuffer = 0);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  bool Send(std::string_view data);
  // Reads until the peer closes or timeoutMs pass; everything read so far.
  std::string ReadUntilClosed(int timeoutMs = 10000);
  // Reads one response with a Content-Length or chunked body (or none; always none
  // for the answer to a HEAD request); "" on failure. A chunked body stays chunked.
  std::string ReadResponse(int timeoutMs = 10000, bool bHeadRequest = false);
  // Whether the peer closed within timeoutMs (bytes read meanwhile are dropped).
  bool ClosedWithin(int timeoutMs);
  void Close();
  // Ends the sending side only: the peer sees the end, answers can still be read.
  void ShutdownSending();

  // For callers that read a protocol of their own: one read of what the peer sent
  // (false on time-out or end), appended to the bytes not taken yet.
  bool ReadMore(int timeoutMs);
  std::string& Pending() { return buffer_; }
  // Whether the peer's end has been read.
  bool Ended() const { return bEof_; }
  // Closes with a reset, as a client that goes away abruptly.
  void Abort();
  // Reads at most cb bytes within timeoutMs; how many arrived (0 at the end).
  size_t ReadSome(size_t cb, int timeoutMs);

 private:
  int fd_ = -1;
  std::string buffer_;
  bool bEof_ = false;
};

// The status code of a response text, or 0.
int StatusOf(std::string_view response);
// The body of a response text (after the blank line).
std::string BodyOf(std::string_view response);
// The content of a chunked body at the start of data (without trailer fields); in
// *pcbUsed the bytes through its last chunk, or 0 when it is not complete there.
std::string Dechunk(std::string_view data, size_t* pcbUsed = nullptr);

class ChildProcess;
// Waits until a server the test started (child) accepts connections on the loopback port,
// at most 10 s; false when the child ended first or the time passed.
bool WaitUntilAccepting(ChildProcess& child, uint16_t wPort);
