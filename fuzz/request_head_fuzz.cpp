// webproxy's reading of a client's requests on any bytes, step by step as a client
// connection takes them: the request head from the parser, the framing rules, the
// request target, the head for the origin and the request body relayed to it, then
// the next request on the connection. No fault, no leak, and the origin reads what
// the proxy read: the head it gets parses, names the same method and the target's path,
// frames the body the same way, and its body ends where the proxy's did, with the same
// content.
//
// The first input byte says how many bytes each read from the client delivers
// (kReadSizes; 0: all at once); the rest is what the client sends.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "host/net/input_buffer.h"
#include "host/proxy/message_parser.h"
#include "host/proxy/origin_request_head.h"
#include "host/proxy/request_framing.h"
#include "host/proxy/target_uri.h"

namespace {

constexpr size_t kReadSizes[8] = {0, 1, 2, 3, 7, 100, 1460, 16384};
constexpr size_t kClientBufferSize = 64 * 1024;  // what a client connection holds at most
constexpr int kMostRequests = 16;

namespace http = boost::beast::http;

// The client's side of the connection: its bytes, handed over read by read.
class Client {
 public:
  Client(std::string_view bytes, size_t readSize) : bytes_(bytes), readSize_(readSize) {}
  // One read into in; false at the end of the bytes, or when in is full.
  bool Read(InputBuffer& in) {
    if (bytes_.empty() || in.Full()) return false;
    boost::asio::mutable_buffer room = in.FreeRoom();
    size_t count = std::min(room.size(), bytes_.size());
    if (readSize_ != 0) count = std::min(count, readSize_);
    std::memcpy(room.data(), bytes_.data(), count);
    in.Commit(count);
    bytes_.remove_prefix(count);
    return true;
  }

 private:
  std::string_view bytes_;
  size_t readSize_;
};

[[noreturn]] void Fail(const char* what, const std::string& originHead) {
  std::fprintf(stderr, "fuzz: %s\nfuzz: the head for the origin:\n%s\n", what, originHead.c_str());
  std::abort();
}

// The origin's reading of what the proxy sends it.
void CheckOriginReads(const RequestHead& head, const TargetUri& uri, BodyFraming framing,
                      const std::string& originHead, const std::string& sent,
                      const std::string& content) {
  RequestParser origin;
  origin.header_limit(kHeaderLimit * 2);
  origin.body_limit(kNoBodyLimit);
  std::string body;
  origin.SetBodySink(&body, sent.size() + 1);
  boost::beast::error_code ec;
  std::string_view rest = sent;
  // Fed as a stream: the parser stops at the end of the head.
  while (!rest.empty() && !origin.is_done()) {
    const size_t used = origin.put(boost::asio::const_buffer(rest.data(), rest.size()), ec);
    rest.remove_prefix(used);
    if (ec == http::error::need_more && used == 0) break;
    if (ec && ec != http::error::need_more) break;
  }
  if (ec && ec != http::error::need_more)
    Fail(("the origin cannot parse it: " + ec.message()).c_str(), originHead);
  if (!origin.is_done()) Fail("the origin waits for more than the proxy sent", originHead);
  if (!rest.empty()) Fail("the origin reads a request the proxy did not send", originHead);
  if (origin.szMethod != head.szMethod) Fail("the origin reads another method", originHead);
  if (origin.szTarget != uri.szPathAndQuery) Fail("the origin reads another target", originHead);
  const bool chunked = origin.chunked();
  if (chunked != (framing == BodyFraming::Chunked))
    Fail("the origin frames the body otherwise", originHead);
  if (body != content) Fail("the origin reads another body", originHead);
  // One Host field, the proxy's, and the chunked framing, the proxy's; every other field
  // is one of the client's as it stood.
  size_t hosts = 0;
  for (const HeaderField& field : origin.fields) {
    if (EqualsNoCase(field.szName, "Host")) {
      if (++hosts > 1 || field.szValue != uri.szAuthority) {
        Fail("the origin reads another host", originHead);
      }
      continue;
    }
    if (framing == BodyFraming::Chunked && EqualsNoCase(field.szName, "Transfer-Encoding") &&
        field.szValue == "chunked") {
      continue;
    }
    bool found = false;
    for (const HeaderField& sent : head.fields) {
      found = found || (EqualsNoCase(sent.szName, field.szName) && sent.szValue == field.szValue);
    }
    if (!found) {
      Fail(("the origin reads a field the client did not send: " + field.szName).c_str(),
           originHead);
    }
  }
  if (hosts != 1) Fail("the origin reads no host", originHead);
}

// One request from the connection; false when the connection ends with it.
bool OneRequest(Client& client, InputBuffer& in) {
  RequestParser parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kNoBodyLimit);
  for (;;) {
    boost::beast::error_code ec = FeedParser(parser, in);
    if (!ec && parser.is_header_done()) break;
    if (ec && ec != http::error::need_more) return false;  // 400
    if (!client.Read(in)) return false;                    // gone, or a head too large
  }

  RequestHead head{parser.szMethod, parser.szTarget, parser.iVersion, parser.fields};
  if (CheckRequestFraming(head).uStatus != 0) return false;
  const bool keepAlive = ClientWantsKeepAlive(head);
  for (const char* name : {"method", "url", "version", "Host", "Content-Length:", "Expect"}) {
    GetHeaderForFilter(head, name);
  }
  TargetUri uri;
  std::string error;
  if (EqualsNoCase(head.szMethod, "CONNECT")) {
    ParseConnectAuthority(head.szTarget, uri, error);
    return false;  // a tunnel, or a 400
  }
  if (!ParseAbsoluteHttpUri(head.szTarget, uri, error)) return false;

  BodyFraming framing = BodyFraming::None;
  if (parser.chunked()) {
    framing = BodyFraming::Chunked;
  } else if (parser.content_length().value_or(0) > 0) {
    framing = BodyFraming::Length;
  }
  const std::string originHead = BuildOriginRequestHead(head, uri, framing);
  std::string sent = originHead;
  std::string content;  // the body's content as the proxy read it

  // The body, piece by piece as the origin link relays it.
  std::string piece;
  while (framing != BodyFraming::None && !parser.is_done()) {
    piece.clear();
    parser.SetBodySink(&piece, kBodyPiece);
    boost::beast::error_code ec = FeedParser(parser, in);
    content += piece;
    if (framing == BodyFraming::Chunked) {
      if (!piece.empty()) AppendChunk(sent, piece);
    } else {
      sent += piece;
    }
    if (ec == http::error::need_more) {
      if (framing == BodyFraming::Chunked && parser.SinkRoom() > 0 &&
          in.Data().find('\n') != std::string_view::npos) {
        return false;  // a bare LF in the chunked framing: 400
      }
      if (!client.Read(in)) return false;
    } else if (ec) {
      return false;
    }
  }
  parser.SetBodySink(nullptr, 0);
  if (framing == BodyFraming::Chunked) sent += "0\r\n\r\n";
  CheckOriginReads(head, uri, framing, originHead, sent, content);
  return keepAlive;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Client client(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1),
                kReadSizes[data[0] & 0x07]);
  InputBuffer in(kClientBufferSize);
  for (int request = 0; request < kMostRequests && OneRequest(client, in); ++request) {
    if (in.Empty() && !client.Read(in)) break;
  }
  return 0;
}
