/*
 * Maps a status code to its fixed phrase through a switch, with no state.
 */
#include "host/common/reason_phrase.h"

// The result points to a string literal: it stays valid for the whole run and must not be freed.
const char* ReasonPhrase(unsigned uStatus) {
  switch (uStatus) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    // Empty and not null, so a caller can append the result without a test.
    default:
      return "";
  }
}
