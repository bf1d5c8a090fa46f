/*
 * Plays the client's side of ICAP over one socket: it turns a request description into wire bytes
 * and reads the answers with the host's own head and chunk parsers. The bytes are split at the end
 * of the preview, and the second part goes out only after a status of 100. What one read leaves
 * over stays in the socket's pending buffer, where the next read begins. The status is stored
 * last, so 0 stands for a failure at any stage before that.
 */
#include "tests/host/icap/icap_client.h"

#include <chrono>
#include <cstdlib>

#include "host/icap/chunked_body.h"
#include "host/icap/head_lines.h"
#include "host/icap/icap_request.h"
#include "host/icap/icap_response.h"

namespace {

// Cuts the body into chunks of cbChunk bytes, with sizes in hex: "hello world" in fives gives
// sizes 5, 5 and 1. An empty body gives just lastChunk. cbChunk must not be 0, or the loop would
// never advance through a body that has bytes.
std::string EncodeChunked(std::string_view body, size_t cbChunk, const std::string& extension,
                          const std::string& lastChunk) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += cbChunk) {
    std::string_view piece = body.substr(at, cbChunk);
    char szSize[24];
    snprintf(szSize, sizeof szSize, "%zx", piece.size());
    out += szSize + extension + "\r\n";
    out.append(piece);
    out += "\r\n";
  }
  return out + lastChunk;
}

}  // namespace

IcapWire BuildIcapRequest(const IcapRequest& request) {
  std::string encapsulated;
  size_t offset = 0;
  // Each entry's offset is the total length of the heads before it. Heads of 40 and 50 bytes give
  // "req-hdr=0, res-hdr=40, res-body=90". An empty head gets no entry and moves nothing.
  auto add = [&](const char* szName, const std::string& head) {
    if (head.empty()) return;
    encapsulated +=
        std::string(encapsulated.empty() ? "" : ", ") + szName + "=" + std::to_string(offset);
    offset += head.size();
  };
  add("req-hdr", request.reqHead);
  add("res-hdr", request.resHead);
  const char* szBody = !request.body                   ? "null-body"
                       : request.szMethod == "REQMOD"  ? "req-body"
                       : request.szMethod == "OPTIONS" ? "opt-body"
                                                       : "res-body";
  encapsulated +=
      std::string(encapsulated.empty() ? "" : ", ") + szBody + "=" + std::to_string(offset);

  IcapWire wire;
  wire.first = request.szMethod + " " + request.szUri + " ICAP/1.0\r\nHost: 127.0.0.1\r\n";
  if (request.bAllow204) wire.first += "Allow: 204\r\n";
  if (request.preview) wire.first += "Preview: " + std::to_string(*request.preview) + "\r\n";
  for (const std::string& field : request.fields) wire.first += field + "\r\n";
  // The heads must follow in the order in which their offsets were counted, directly after the
  // blank line, or the offsets would point at the wrong bytes.
  wire.first += "Encapsulated: " + encapsulated + "\r\n\r\n" + request.reqHead + request.resHead;
  if (!request.body) return wire;
  const std::string& body = *request.body;
  if (!request.preview) {
    wire.first += EncodeChunked(body, request.cbChunk, request.chunkExtension, "0\r\n\r\n");
    return wire;
  }
  size_t cbPreview = std::min(*request.preview, body.size());
  // Holds for an empty body too. With 10 bytes and a preview of 4, first carries 4 bytes and a
  // plain last chunk, and rest carries the other 6. With a preview of 10 or more, ieof says that
  // nothing follows, and rest stays empty.
  bool bWhole = cbPreview == body.size();
  wire.first += EncodeChunked(std::string_view(body).substr(0, cbPreview), request.cbChunk,
                              request.chunkExtension, bWhole ? "0; ieof\r\n\r\n" : "0\r\n\r\n");
  if (!bWhole)
    wire.rest = EncodeChunked(std::string_view(body).substr(cbPreview), request.cbChunk,
                              request.chunkExtension, "0\r\n\r\n");
  return wire;
}

std::string HttpRequestHead(const std::string& url) {
  size_t host = url.find("://");
  std::string authority =
      host == std::string::npos ? "" : url.substr(host + 3, url.find('/', host + 3) - host - 3);
  return "GET " + url + " HTTP/1.1\r\nHost: " + authority + "\r\nAccept: */*\r\n\r\n";
}

std::string HttpResponseHead(const std::string& status, const std::string& contentType,
                             std::optional<size_t> contentLength, const std::string& extraFields) {
  std::string head = "HTTP/1.1 " + status + "\r\nContent-Type: " + contentType + "\r\n";
  if (contentLength) head += "Content-Length: " + std::to_string(*contentLength) + "\r\n";
  // extraFields is inserted as it is, so each field in it must bring its own CR LF.
  return head + extraFields + "\r\n";
}

std::string IcapAnswer::Field(std::string_view name) const {
  const HeaderField* pField = FindField(fields, name);
  return pField != nullptr ? pField->szValue : "";
}

IcapAnswer IcapClient::Read(int timeoutMs) {
  IcapAnswer answer;
  std::string& pending = socket_.Pending();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // One deadline covers the whole answer; each wait gets only the time that is left, so a slow
  // trickle of bytes can't extend it.
  auto more = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 && socket_.ReadMore(static_cast<int>(left.count()));
  };
  size_t cbHead;
  while ((cbHead = FindHeadEnd(pending)) == std::string::npos) {
    if (!more()) return answer;
  }
  std::string line;
  std::string szError;
  if (!SplitHead(std::string_view(pending).substr(0, cbHead), line, answer.fields, szError) ||
      line.rfind("ICAP/1.0 ", 0) != 0)
    return answer;
  pending.erase(0, cbHead);
  // The number starts after the 9 characters of "ICAP/1.0 ". It stays in a local variable until
  // the body is complete, so every early return leaves the status at 0, even if fields are already
  // filled.
  int iStatus = atoi(line.c_str() + 9);

  // The encapsulated heads come before the body; their length is the body's offset.
  Encapsulated enc;
  std::string encapsulated = answer.Field("Encapsulated");
  // The reader isn't told which method was asked, so the field is tried under the rules of each
  // method in turn and refused only if none accepts it.
  if (!encapsulated.empty() &&
      !ParseEncapsulated(encapsulated, IcapMethod::Respmod, enc, szError) &&
      !ParseEncapsulated(encapsulated, IcapMethod::Reqmod, enc, szError) &&
      !ParseEncapsulated(encapsulated, IcapMethod::Options, enc, szError))
    return answer;
  while (pending.size() < enc.bodyOffset) {
    if (!more()) return answer;
  }
  answer.httpHead = pending.substr(0, enc.bodyOffset);
  pending.erase(0, enc.bodyOffset);
  if (enc.body != BodyKind::None) {
    ChunkedBody chunks;
    std::string body;
    for (;;) {
      ChunkedBody::Step step = chunks.Next(pending);
      body.append(step.data.data(), step.data.size());
      pending.erase(0, step.cbUsed);
      if (step.event == ChunkedBody::Event::End) break;
      if (step.event == ChunkedBody::Event::Error) return answer;
      // Only NeedMore reads from the socket; after a Data step the loop goes round again, since
      // pending may hold further chunks.
      if (step.event == ChunkedBody::Event::NeedMore && !more()) return answer;
    }
    answer.body = std::move(body);
  }
  answer.iStatus = iStatus;
  return answer;
}

IcapAnswer IcapClient::Exchange(const IcapRequest& request, bool* pbContinued, int timeoutMs) {
  IcapWire wire = BuildIcapRequest(request);
  // Set before the first send, so the caller finds a definite value even if sending fails.
  if (pbContinued != nullptr) *pbContinued = false;
  if (!Send(wire.first)) return {};
  IcapAnswer answer = Read(timeoutMs);
  if (answer.iStatus == 100) {
    if (pbContinued != nullptr) *pbContinued = true;
    if (!Send(wire.rest)) return {};
    // The second read starts with a full timeout of its own, so the two reads together may wait up
    // to twice timeoutMs.
    answer = Read(timeoutMs);
  }
  return answer;
}
