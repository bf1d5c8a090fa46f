// An ICAP client for the tests and the benchmark: builds ICAP requests with their
// encapsulated heads, preview and chunked body, and reads icapd's answers (100
// Continue, final answers with their encapsulated heads and body).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/common/header_fields.h"
#include "tests/host/support/raw_client.h"

struct IcapRequest {
  std::string szMethod = "RESPMOD";
  std::string szUri = "icap://127.0.0.1/torvane";
  std::vector<std::string> fields;  // more ICAP fields, "Name: value"
  bool bAllow204 = true;
  std::string reqHead;              // the encapsulated HTTP request head, or ""
  std::string resHead;              // the encapsulated HTTP response head, or ""
  std::optional<std::string> body;  // none: null-body
  std::optional<size_t> preview;    // Preview: n, the first n body bytes go first
  size_t cbChunk = 16 * 1024;       // the body's chunk size
  std::string chunkExtension;       // put after every chunk size, e.g. ";x=1"
};

// The bytes of a request: up to the end of the preview (the whole request when it
// has no preview or the preview holds the whole body), and the rest of the body
// that follows a 100 Continue.
struct IcapWire {
  std::string first;
  std::string rest;
};
IcapWire BuildIcapRequest(const IcapRequest& request);

// "GET url HTTP/1.1" with a Host field; a response head with Content-Length.
std::string HttpRequestHead(const std::string& url);
std::string HttpResponseHead(const std::string& status, const std::string& contentType,
                             std::optional<size_t> contentLength,
                             const std::string& extraFields = "");

struct IcapAnswer {
  int iStatus = 0;                  // 0: none came (closed, time-out, or not ICAP)
  HeaderFields fields;              // the ICAP fields
  std::string httpHead;             // the encapsulated HTTP head, if any
  std::optional<std::string> body;  // the de-chunked body, if there was one
  std::string Field(std::string_view name) const;
};

class IcapClient {
 public:
  // szFrom: the loopback address to connect from, or null.
  explicit IcapClient(uint16_t wPort, const char* szFrom = nullptr) : socket_(wPort, szFrom) {}

  bool Connected() const { return socket_.Connected(); }
  bool Send(std::string_view data) { return socket_.Send(data); }
  // Reads the next answer, 100 Continue included.
  IcapAnswer Read(int timeoutMs = 10000);
  // Sends the request and reads the final answer, sending the rest of the body
  // after a 100 Continue. *pbContinued: whether one came.
  IcapAnswer Exchange(const IcapRequest& request, bool* pbContinued = nullptr,
                      int timeoutMs = 10000);
  // Whether the service closed the connection within timeoutMs (bytes read meanwhile
  // are dropped).
  bool ClosedWithin(int timeoutMs) { return socket_.ClosedWithin(timeoutMs); }
  void ShutdownSending() { socket_.ShutdownSending(); }

 private:
  RawClient socket_;
};
