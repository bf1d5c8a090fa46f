#include "host/proxy/error_pages.h"

namespace {

// One pass over the input, so the ampersands it adds are not escaped again: "a<b" gives "a&lt;b".
// Single quotes pass unchanged.
std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string BuildErrorPage(unsigned uStatus, std::string_view detail) {
  std::string title = std::to_string(uStatus) + " " + ReasonPhrase(uStatus);
  std::string body = "<!DOCTYPE html>\n<html><head><title>" + title +
                     "</title></head>\n<body><h1>" + title + "</h1>\n<p>" + EscapeHtml(detail) +
                     "</p>\n<hr><address>webproxy</address></body></html>\n";
  // The body is built first because Content-Length counts its bytes after escaping.
  return "HTTP/1.1 " + title + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}
