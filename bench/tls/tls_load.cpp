// HTTPS load for the TLS benchmark: CLIENTS threads fetch one URL for SECONDS, each
// over a new TLS connection per request (--new) or over one kept-alive connection
// (--keepalive), directly or through a forward proxy's CONNECT. Every handshake is a
// full one (no session resumption) and verifies the certificate against --cafile and
// the host name. An http:// URL is fetched without TLS (through a proxy: its absolute
// URL), the plain figure beside the TLS one. Prints one line:
//   connections=N requests=N errors=N seconds=S per_second=R p50_ms=A p99_ms=B
// (per_second: connections per second with --new, requests per second otherwise).
//
// Usage: tls_load --new|--keepalive --url https://HOST:PORT/PATH|http://... --cafile FILE
//                 [--connect ADDR:PORT] [--proxy ADDR:PORT] [--clients N] [--seconds S]
//   --connect: where HOST:PORT is reached without a proxy (default 127.0.0.1:PORT)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  bool bNew = true;
  bool bPlain = false;  // http: no TLS
  std::string szHost;
  std::string szPath = "/";
  int iPort = 443;
  std::string szCaFile;
  std::string szConnect;  // ADDR:PORT of the origin without a proxy
  std::string szProxy;    // ADDR:PORT of the forward proxy, or empty
  int iClients = 16;
  double dSeconds = 5;
};

struct Totals {
  std::atomic<long> connections{0};
  std::atomic<long> requests{0};
  std::atomic<long> errors{0};
  std::mutex latenciesMutex;
  std::vector<double> latenciesMs;
};

[[noreturn]] void Usage(const char* why) {
  fprintf(stderr,
          "tls_load: %s\nusage: tls_load --new|--keepalive --url https://HOST:PORT/PATH "
          "--cafile FILE [--connect ADDR:PORT] [--proxy ADDR:PORT] [--clients N] "
          "[--seconds S]\n",
          why);
  exit(2);
}

bool SplitAddress(const std::string& text, std::string& addr, int& port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  addr = text.substr(0, colon);
  port = atoi(text.c_str() + colon + 1);
  return port > 0;
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(("missing value of " + arg).c_str());
      return argv[++i];
    };
    if (arg == "--new") {
      o.bNew = true;
    } else if (arg == "--keepalive") {
      o.bNew = false;
    } else if (arg == "--url") {
      std::string url = value();
      o.bPlain = url.rfind("http://", 0) == 0;
      if (url.rfind("https://", 0) != 0 && !o.bPlain) Usage("the URL must be https or http");
      if (o.bPlain) o.iPort = 80;
      std::string rest = url.substr(o.bPlain ? 7 : 8);
      size_t slash = rest.find('/');
      std::string authority = rest.substr(0, slash);
      o.szPath = slash == std::string::npos ? "/" : rest.substr(slash);
      size_t colon = authority.rfind(':');
      o.szHost = authority.substr(0, colon);
      if (colon != std::string::npos) o.iPort = atoi(authority.c_str() + colon + 1);
    } else if (arg == "--cafile") {
      o.szCaFile = value();
    } else if (arg == "--connect") {
      o.szConnect = value();
    } else if (arg == "--proxy") {
      o.szProxy = value();
    } else if (arg == "--clients") {
      o.iClients = atoi(value().c_str());
    } else if (arg == "--seconds") {
      o.dSeconds = atof(value().c_str());
    } else {
      Usage(("unknown option " + arg).c_str());
    }
  }
  if (o.szHost.empty() || o.szCaFile.empty() || o.iClients < 1) Usage("--url and --cafile needed");
  if (o.szConnect.empty()) o.szConnect = "127.0.0.1:" + std::to_string(o.iPort);
  return o;
}

int ConnectTo(const std::string& address) {
  std::string addr;
  int port = 0;
  if (!SplitAddress(address, addr, port)) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) return -1;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval timeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// CONNECT through the proxy; true once it answered 200.
bool Tunnel(int fd, const Options& o) {
  std::string authority = o.szHost + ":" + std::to_string(o.iPort);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return false;
  std::string head;
  char c;
  // Byte by byte: nothing of the TLS stream behind the head may be taken.
  while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
    if (recv(fd, &c, 1, 0) != 1) return false;
    head += c;
  }
  return head.compare(0, 12, "HTTP/1.1 200") == 0 || head.compare(0, 12, "HTTP/1.0 200") == 0;
}

// A connection to the origin or the proxy: TLS over the socket, or the socket alone.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  bool Open() const { return fd >= 0; }
  int Read(char* p, int cb) {
    return ssl != nullptr ? SSL_read(ssl, p, cb) : static_cast<int>(recv(fd, p, cb, 0));
  }
  int Write(const std::string& data) {
    return ssl != nullptr ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                          : static_cast<int>(send(fd, data.data(), data.size(), MSG_NOSIGNAL));
  }
};

// One connection to the origin, directly or through the proxy (TLS through its
// CONNECT, plain HTTP straight to it); not open on failure.
Conn Open(SSL_CTX* ctx, const Options& o) {
  Conn conn;
  int fd = ConnectTo(o.szProxy.empty() ? o.szConnect : o.szProxy);
  if (fd < 0) return conn;
  if (o.bPlain) {
    conn.fd = fd;
    return conn;
  }
  if (!o.szProxy.empty() && !Tunnel(fd, o)) {
    close(fd);
    return conn;
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, o.szHost.c_str());
  SSL_set1_host(ssl, o.szHost.c_str());
  if (SSL_connect(ssl) != 1) {
    SSL_free(ssl);
    close(fd);
    return conn;
  }
  conn.fd = fd;
  conn.ssl = ssl;
  return conn;
}

void Close(Conn& conn) {
  if (conn.ssl != nullptr) {
    SSL_shutdown(conn.ssl);
    SSL_free(conn.ssl);
  }
  close(conn.fd);
  conn = Conn();
}

// Reads one response to its end (Content-Length or chunked); false on any fault or
// a status other than 200.
bool ReadResponse(Conn& conn, std::string& buffer) {
  auto fill = [&]() {
    char chunk[16384];
    int n = conn.Read(chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  };
  size_t headEnd;
  while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return false;
  }
  std::string head = buffer.substr(0, headEnd + 2);
  buffer.erase(0, headEnd + 4);
  if (head.compare(9, 3, "200") != 0) return false;
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  size_t at = lower.find("\r\ncontent-length:");
  if (at != std::string::npos) {
    size_t length = strtoul(lower.c_str() + at + 17, nullptr, 10);
    while (buffer.size() < length) {
      if (!fill()) return false;
    }
    buffer.erase(0, length);
    return true;
  }
  if (lower.find("\r\ntransfer-encoding: chunked") == std::string::npos) return false;
  for (;;) {
    size_t lineEnd;
    while ((lineEnd = buffer.find("\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    size_t size = strtoul(buffer.c_str(), nullptr, 16);
    if (size == 0) {
      while (buffer.find("\r\n", lineEnd + 2) == std::string::npos) {
        if (!fill()) return false;
      }
      buffer.erase(0, buffer.find("\r\n", lineEnd + 2) + 2);
      return true;
    }
    while (buffer.size() < lineEnd + 2 + size + 2) {
      if (!fill()) return false;
    }
    buffer.erase(0, lineEnd + 2 + size + 2);
  }
}

bool Fetch(Conn& conn, const Options& o, std::string& buffer) {
  std::string host =
      o.szHost + (o.iPort == (o.bPlain ? 80 : 443) ? "" : ":" + std::to_string(o.iPort));
  std::string target = o.bPlain && !o.szProxy.empty() ? "http://" + host + o.szPath : o.szPath;
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  if (conn.Write(request) <= 0) return false;
  return ReadResponse(conn, buffer);
}

void Client(SSL_CTX* ctx, const Options& o, Clock::time_point end, Totals& totals) {
  std::vector<double> latencies;
  Conn kept;
  std::string buffer;
  while (Clock::now() < end) {
    auto started = Clock::now();
    const bool bReused = kept.Open();
    Conn conn = kept;
    if (!bReused) {
      buffer.clear();
      conn = Open(ctx, o);
      if (!conn.Open()) {
        ++totals.errors;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      ++totals.connections;
    }
    bool ok = Fetch(conn, o, buffer);
    if (!ok && bReused && buffer.empty()) {
      // The server ended the kept-alive connection (its request limit): a new one.
      Close(conn);
      kept = Conn();
      continue;
    }
    if (ok) {
      ++totals.requests;
      latencies.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    } else {
      ++totals.errors;
    }
    if (o.bNew || !ok) {
      Close(conn);
      kept = Conn();
    } else {
      kept = conn;
    }
  }
  if (kept.Open()) Close(kept);
  std::lock_guard<std::mutex> lock(totals.latenciesMutex);
  totals.latenciesMs.insert(totals.latenciesMs.end(), latencies.begin(), latencies.end());
}

double Percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  size_t at = std::min(values.size() - 1, static_cast<size_t>(p * values.size()));
  std::nth_element(values.begin(), values.begin() + static_cast<long>(at), values.end());
  return values[at];
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Options o = Parse(argc, argv);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(ctx, o.szCaFile.c_str(), nullptr) != 1) {
    fprintf(stderr, "tls_load: cannot read %s\n", o.szCaFile.c_str());
    return 2;
  }
  Totals totals;
  auto started = Clock::now();
  auto end = started +
             std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.dSeconds));
  std::vector<std::thread> threads;
  for (int i = 0; i < o.iClients; ++i) threads.emplace_back([&] { Client(ctx, o, end, totals); });
  for (std::thread& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  long count = o.bNew ? totals.connections.load() : totals.requests.load();
  printf(
      "connections=%ld requests=%ld errors=%ld seconds=%.3f per_second=%.1f p50_ms=%.3f "
      "p99_ms=%.3f\n",
      totals.connections.load(), totals.requests.load(), totals.errors.load(), seconds,
      count / seconds, Percentile(totals.latenciesMs, 0.5), Percentile(totals.latenciesMs, 0.99));
  SSL_CTX_free(ctx);
  return totals.requests.load() > 0 ? 0 : 1;
}
