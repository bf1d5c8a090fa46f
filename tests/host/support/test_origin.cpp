/*
 * Runs loopback servers in which an accept thread gives each connection a thread of its own.
 * TestOrigin parses a request, records it and passes it to the handler, whose result decides
 * whether the connection goes on; EchoServer sends back what it reads. The reading and accepting
 * loops check bStop_ between short polls, which lets the destructors join the threads. The
 * connection threads of a TestOrigin share one handler, so a handler with state of its own must
 * guard it.
 */
#include "tests/host/support/test_origin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Reads into buffer until it holds n bytes; false on end, error or stop.
bool ReadMore(int fd, std::string& buffer, const std::atomic<bool>& bStop) {
  // One successful recv is enough to return, however few bytes it brought, so callers loop until
  // they have what they need.
  char chunk[16384];
  while (!bStop) {
    pollfd pfd{fd, POLLIN, 0};
    // The 50 ms limit lets a silent connection notice bStop.
    int rc = poll(&pfd, 1, 50);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return false;
    if (rc == 0) continue;
    ssize_t got = recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(got));
    return true;
  }
  return false;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  // Comparing the sizes first keeps strncasecmp within both views, which need not end in a null
  // character.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// One request from buffer (reading more as needed); false when the connection ended.
bool ReadRequest(int fd, std::string& buffer, const std::atomic<bool>& bStop, OriginRequest& req) {
  size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!ReadMore(fd, buffer, bStop)) return false;
  }
  // The blank line goes into szHead; what follows it stays in buffer as the body or the next
  // pipelined request.
  req.szHead = buffer.substr(0, end + 4);
  buffer.erase(0, end + 4);
  size_t lineEnd = req.szHead.find("\r\n");
  std::string line = req.szHead.substr(0, lineEnd);
  // The first and the last space bound the target, so in "GET /a b HTTP/1.1" it is "/a b" with its
  // inner space kept.
  size_t s1 = line.find(' ');
  size_t s2 = line.rfind(' ');
  req.szMethod = line.substr(0, s1);
  req.szTarget = line.substr(s1 + 1, s2 - s1 - 1);
  req.szVersion = line.substr(s2 + 1);
  size_t pos = lineEnd + 2;
  // The last two bytes of szHead are the blank line's CRLF, so the walk over the fields ends
  // before them.
  while (pos < req.szHead.size() - 2) {
    size_t next = req.szHead.find("\r\n", pos);
    std::string field = req.szHead.substr(pos, next - pos);
    size_t colon = field.find(':');
    std::string value = field.substr(colon + 1);
    // For a value of blanks only, find_first_not_of returns npos and erase empties the value.
    value.erase(0, value.find_first_not_of(' '));
    req.fields.emplace_back(field.substr(0, colon), value);
    pos = next + 2;
  }
  // Checked before Content-Length, so chunked framing wins when a request carries both.
  if (EqualNoCase(req.Field("Transfer-Encoding"), "chunked")) {
    for (;;) {
      size_t crlf;
      while ((crlf = buffer.find("\r\n")) == std::string::npos) {
        if (!ReadMore(fd, buffer, bStop)) return false;
      }
      size_t cb = strtoul(buffer.c_str(), nullptr, 16);
      // A chunk is its size line, the data and a CRLF: for "3\r\nabc\r\n" crlf is 1, and 1 + 2 + 3
      // + 2 = 8 bytes must be there. The closing "0\r\n\r\n" fits the same sum with 5.
      while (buffer.size() < crlf + 2 + cb + 2) {
        if (!ReadMore(fd, buffer, bStop)) return false;
      }
      req.szBody += buffer.substr(crlf + 2, cb);
      buffer.erase(0, crlf + 2 + cb + 2);
      if (cb == 0) break;
    }
  } else if (req.HasField("Content-Length")) {
    size_t cb = strtoul(req.Field("Content-Length").c_str(), nullptr, 10);
    while (buffer.size() < cb) {
      if (!ReadMore(fd, buffer, bStop)) return false;
    }
    req.szBody = buffer.substr(0, cb);
    buffer.erase(0, cb);
  }
  return true;
}

}  // namespace

std::string OriginRequest::Field(std::string_view name) const {
  for (const auto& [n, v] : fields)
    if (EqualNoCase(n, name)) return v;
  return "";
}

bool OriginRequest::HasField(std::string_view name) const {
  for (const auto& field : fields)
    if (EqualNoCase(field.first, name)) return true;
  return false;
}

bool OriginConnection::Send(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t put = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

void OriginConnection::Hold(int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!bStop_ && std::chrono::steady_clock::now() < deadline) {
    // Asking for POLLRDHUP alone means that further request bytes do not end the wait, while a
    // peer that shuts down its sending side does.
    pollfd pfd{fd_, POLLRDHUP, 0};
    if (poll(&pfd, 1, 20) > 0) return;
  }
}

std::string PlainResponse(std::string_view body, std::string_view contentType, bool bKeepAlive) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(contentType) +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  // This only announces what happens to the connection; the handler's return value decides whether
  // it really stays open.
  out += bKeepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  out += body;
  return out;
}

std::string ChunkedResponse(std::string_view body, std::string_view contentType, size_t cbChunk,
                            std::string_view extraFields) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(contentType) +
                    "\r\nTransfer-Encoding: chunked\r\n" + std::string(extraFields) + "\r\n";
  // With cbChunk 4, a body of 10 bytes goes out in chunks of 4, 4 and 2. cbChunk must not be 0, or
  // at would never advance.
  for (size_t at = 0; at < body.size(); at += cbChunk) {
    std::string_view piece = body.substr(at, cbChunk);
    char szSize[24];
    snprintf(szSize, sizeof szSize, "%zx\r\n", piece.size());
    out += szSize;
    out += piece;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

int ListenOnLoopback(uint16_t& wPort) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 128) != 0) {
    close(fd);
    return -1;
  }
  // The bind to port 0 let the kernel choose, so the real number has to be read back. On failure
  // above, wPort keeps its old value.
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  wPort = ntohs(addr.sin_port);
  return fd;
}

namespace {

// Accepts until bStop; each connection runs serve on a thread of its own.
template <typename Serve>
void AcceptUntilStopped(int listenFd, const std::atomic<bool>& bStop, std::mutex& mutex,
                        std::vector<std::thread>& threads, Serve serve) {
  while (!bStop) {
    pollfd pfd{listenFd, POLLIN, 0};
    if (poll(&pfd, 1, 50) <= 0) continue;
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex);
    // The thread gets its own copies of fd and serve, since it outlives this round of the loop. It
    // closes fd after serve returns, so serve must leave it open.
    threads.emplace_back([fd, serve] {
      serve(fd);
      close(fd);
    });
  }
}

void JoinAll(std::mutex& mutex, std::vector<std::thread>& threads) {
  std::vector<std::thread> all;
  {
    // The threads are taken out under the lock but joined without it: a connection thread may need
    // the same mutex to record a request before it can end.
    std::lock_guard<std::mutex> lock(mutex);
    all.swap(threads);
  }
  for (std::thread& t : all) t.join();
}

}  // namespace

TestOrigin::TestOrigin(OriginHandler handler) : handler_(std::move(handler)) {
  // The socket listens before the thread starts, so a client may connect as soon as the
  // constructor returns.
  listenFd_ = ListenOnLoopback(wPort_);
  acceptThread_ = std::thread([this] {
    AcceptUntilStopped(listenFd_, bStop_, mutex_, threads_, [this](int fd) { Serve(fd); });
  });
}

TestOrigin::~TestOrigin() {
  // The accept thread is joined first, so that no connection thread can be added after JoinAll has
  // taken the list. The listening socket closes last, because the accept thread polls it. A
  // handler that never returns would block this.
  bStop_ = true;
  acceptThread_.join();
  JoinAll(mutex_, threads_);
  close(listenFd_);
}

std::string TestOrigin::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(wPort_) + std::string(path);
}

int TestOrigin::RequestCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(requests_.size());
}

std::vector<OriginRequest> TestOrigin::Requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The copy is made under the lock, so a test can walk it while connections record more requests.
  return requests_;
}

void TestOrigin::Serve(int fd) {
  ++connections_;
  std::string buffer;
  OriginConnection connection(fd, bStop_);
  for (;;) {
    // A fresh object each round keeps fields and body of the previous request out of this one.
    OriginRequest req;
    if (!ReadRequest(fd, buffer, bStop_, req)) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before the handler runs, so a request counts even while its answer is still being
      // held back.
      requests_.push_back(req);
    }
    if (!handler_(req, connection)) return;
  }
}

EchoServer::EchoServer() {
  listenFd_ = ListenOnLoopback(wPort_);
  acceptThread_ = std::thread([this] {
    AcceptUntilStopped(listenFd_, bStop_, mutex_, threads_, [this](int fd) {
      std::string buffer;
      while (ReadMore(fd, buffer, bStop_)) {
        OriginConnection(fd, bStop_).Send(buffer);
        // ReadMore appends, so without this the earlier bytes would be echoed again.
        buffer.clear();
      }
    });
  });
}

EchoServer::~EchoServer() {
  // The same order as in ~TestOrigin, for the same reasons.
  bStop_ = true;
  acceptThread_.join();
  JoinAll(mutex_, threads_);
  close(listenFd_);
}
