/*
 * Turns an IcapResponseHead into the bytes of an ICAP head: the status line, the fields in a fixed
 * order and the empty line that ends it. An empty ISTag or Encapsulated string leaves its field
 * out.
 */
#include "host/icap/icap_response.h"

#include <ctime>

#include "host/common/http_date.h"

#ifndef ICAPD_VERSION
// Has to be a string literal, because it is joined to the text around it at compile time.
#define ICAPD_VERSION "0"
#endif

const char* IcapReasonPhrase(unsigned uStatus) {
  switch (uStatus) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 404:
      return "ICAP Service Not Found";
    case 405:
      return "Method Not Allowed For Service";
    case 408:
      return "Request Timeout";
    case 500:
      return "Server Error";
    case 501:
      return "Method Not Implemented";
    case 503:
      return "Service Overloaded";
    case 505:
      return "ICAP Version Not Supported";
    default:
      return "Unknown";
  }
}

std::string BuildIcapResponseHead(const IcapResponseHead& head) {
  const std::string& date = CurrentHttpDate();
  std::string out;
  // The 160 bytes are room for the fixed text and the shorter fields; a longer head still comes
  // out right, the string just grows.
  out.reserve(160 + head.szIsTag.size() + head.szEncapsulated.size() + FieldsSize(head.fields));
  out += "ICAP/1.0 ";
  out += std::to_string(head.uStatus);
  out += ' ';
  out += IcapReasonPhrase(head.uStatus);
  out += "\r\nDate: ";
  out += date;
  out += "\r\nServer: icapd/" ICAPD_VERSION "\r\n";
  if (!head.szIsTag.empty()) {
    out += "ISTag: \"";
    out += head.szIsTag;
    out += "\"\r\n";
  }
  AppendFields(out, head.fields);
  if (head.bClose) out += "Connection: close\r\n";
  if (!head.szEncapsulated.empty()) {
    out += "Encapsulated: ";
    out += head.szEncapsulated;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}
