// A scriptable origin server on loopback: each request goes to the test's handler,
// which writes exactly the bytes it wants (chunking, broken heads, silence).
// Also a TCP echo server for tunnels.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct OriginRequest {
  std::string szMethod;
  std::string szTarget;
  std::string szVersion;  // "HTTP/1.0"
  std::string szHead;     // the request line and header as received
  std::string szBody;     // de-chunked
  // The first field of that name (any letter case), or "".
  std::string Field(std::string_view name) const;
  bool HasField(std::string_view name) const;

  std::vector<std::pair<std::string, std::string>> fields;
};

class OriginConnection {
 public:
  explicit OriginConnection(int fd, const std::atomic<bool>& bStop) : fd_(fd), bStop_(bStop) {}
  bool Send(std::string_view data);
  // Waits until the origin stops or the peer closes, at most ms.
  void Hold(int ms);
  int Fd() const { return fd_; }

 private:
  int fd_;
  const std::atomic<bool>& bStop_;
};

// Writes the response; true keeps the connection for another request.
using OriginHandler = std::function<bool(const OriginRequest&, OriginConnection&)>;

// A plain response with Content-Length; "Connection: close" unless bKeepAlive.
std::string PlainResponse(std::string_view body, std::string_view contentType = "text/plain",
                          bool bKeepAlive = true);
// A 200 response with a chunked body in chunks of cbChunk bytes; extraFields are
// complete "Name: value\r\n" lines.
std::string ChunkedResponse(std::string_view body, std::string_view contentType, size_t cbChunk,
                            std::string_view extraFields = "");

class TestOrigin {
 public:
  explicit TestOrigin(OriginHandler handler);
  ~TestOrigin();
  TestOrigin(const TestOrigin&) = delete;
  TestOrigin& operator=(const TestOrigin&) = delete;

  uint16_t Port() const { return wPort_; }
  std::string Url(std::string_view path) const;
  int RequestCount();
  int ConnectionCount() const { return connections_.load(); }
  std::vector<OriginRequest> Requests();

 private:
  void AcceptLoop();
  void Serve(int fd);

  OriginHandler handler_;
  int listenFd_ = -1;
  uint16_t wPort_ = 0;
  std::atomic<bool> bStop_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<OriginRequest> requests_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

// Echoes every byte back on each connection.
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  uint16_t Port() const { return wPort_; }

 private:
  int listenFd_ = -1;
  uint16_t wPort_ = 0;
  std::atomic<bool> bStop_{false};
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

// A loopback listening socket on a free port.
int ListenOnLoopback(uint16_t& wPort);
