// An HTTP/1.x message parser on Beast's basic_parser: it keeps the start line and
// the header fields, and appends the body's content (chunked framing removed) to a
// bounded sink that the caller drains.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "host/common/chunk_framing.h"
#include "host/common/header_fields.h"
#include "host/net/input_buffer.h"

// No limit for a body: bodies stream through. (An empty limit does not work with
// Boost 1.74, whose length check compares against it.)
constexpr uint64_t kNoBodyLimit = std::numeric_limits<uint64_t>::max();
// The largest request or response head; below the size of the input buffers.
constexpr uint32_t kHeaderLimit = 48 * 1024;
// The most body content taken from the parser at a time.
constexpr size_t kBodyPiece = 64 * 1024;

// Room for the fields of most heads, taken at the first field.
constexpr size_t kFieldsReserved = 16;

template <bool isRequest>
class MessageParser final : public boost::beast::http::basic_parser<isRequest> {
 public:
  using ErrorCode = boost::beast::error_code;

  MessageParser() = default;

  // Body content goes to *pSink, never beyond cbCapacity bytes in it; the caller
  // hands put() no more input than the sink has room for.
  void SetBodySink(std::string* pSink, size_t cbCapacity) {
    pSink_ = pSink;
    pView_ = nullptr;
    cbCapacity_ = cbCapacity;
  }
  // Body content of a body without chunked coding is shown in *pView, at most cbMax
  // bytes, as the bytes of the input it came in (no copy): valid while that input is.
  void SetBodyView(std::string_view* pView, size_t cbMax) {
    pSink_ = nullptr;
    pView_ = pView;
    cbCapacity_ = cbMax;
  }
  size_t SinkRoom() const {
    if (pView_ != nullptr) return pView_->empty() ? cbCapacity_ : 0;
    return pSink_ == nullptr || pSink_->size() >= cbCapacity_ ? 0 : cbCapacity_ - pSink_->size();
  }
  uint64_t BodyBytes() const { return cbBody_; }

  std::string szMethod;  // requests
  std::string szTarget;  // requests
  int iVersion = 11;
  unsigned uStatus = 0;  // responses
  std::string szReason;  // responses
  HeaderFields fields;

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version, ErrorCode&) override {
    szMethod.assign(method.data(), method.size());
    szTarget.assign(target.data(), target.size());
    iVersion = version;
  }
  void on_response_impl(int code, boost::beast::string_view reason, int version,
                        ErrorCode&) override {
    uStatus = static_cast<unsigned>(code);
    szReason.assign(reason.data(), reason.size());
    iVersion = version;
  }
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                     boost::beast::string_view value, ErrorCode&) override {
    if (fields.empty()) fields.reserve(kFieldsReserved);
    fields.push_back(
        {std::string(name.data(), name.size()), std::string(value.data(), value.size())});
  }
  void on_header_impl(ErrorCode&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, ErrorCode&) override {}
  size_t on_body_impl(boost::beast::string_view body, ErrorCode& ec) override {
    return Take(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, ErrorCode&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, ErrorCode& ec) override {
    return Take(body, ec);
  }
  void on_finish_impl(ErrorCode&) override {}

  size_t Take(boost::beast::string_view body, ErrorCode& ec) {
    if (body.size() > SinkRoom()) {
      // The caller limits the input, so this means a fault in the caller.
      ec = boost::beast::http::error::buffer_overflow;
      return 0;
    }
    if (pView_ != nullptr) {
      *pView_ = std::string_view(body.data(), body.size());
    } else {
      pSink_->append(body.data(), body.size());
    }
    cbBody_ += body.size();
    return body.size();
  }

  std::string* pSink_ = nullptr;
  std::string_view* pView_ = nullptr;
  size_t cbCapacity_ = 0;
  uint64_t cbBody_ = 0;
};

extern template class MessageParser<true>;
extern template class MessageParser<false>;

// Hands the parser the bytes the buffer holds and drops what it consumed. Before
// the end of the header the parser stops there; in the body it gets no more input
// than its sink has room for. need_more: it wants more input (or more room).
template <bool isRequest>
boost::beast::error_code FeedParser(MessageParser<isRequest>& parser, InputBuffer& in) {
  boost::beast::error_code ec;
  if (parser.is_done()) return ec;
  std::string_view data = in.Data();
  if (parser.is_header_done()) data = data.substr(0, parser.SinkRoom());
  if (data.empty()) return boost::beast::http::error::need_more;
  size_t cbUsed = parser.put(boost::asio::const_buffer(data.data(), data.size()), ec);
  in.Consume(cbUsed);
  return ec;
}

using RequestParser = MessageParser<true>;
using ResponseParser = MessageParser<false>;
