/*
 * Cuts one HTTP response into the chunks a test feeds to the host, so that joining them in order
 * gives back the same bytes.
 */
#include "tests/filter/request/pipeline_fixture.h"

const char* Name(Chunking chunking) {
  switch (chunking) {
    case Chunking::Whole:
      return "Whole";
    case Chunking::HeadThenBody:
      return "HeadThenBody";
    case Chunking::HeadPlusTenThenRest:
      return "HeadPlusTenThenRest";
    case Chunking::Pieces16K:
      return "Pieces16K";
    case Chunking::Pieces1000:
      return "Pieces1000";
  }
  return "?";
}

std::vector<std::string> Split(const std::string& response, Chunking chunking) {
  // Offset of the first body byte; the response must contain the blank line that ends its head.
  const size_t body = response.find("\r\n\r\n") + 4;
  auto pieces = [&](size_t size) {
    std::vector<std::string> chunks;
    // The last piece may be shorter: 2500 bytes at size 1000 give 1000, 1000 and 500.
    for (size_t at = 0; at < response.size(); at += size)
      chunks.push_back(response.substr(at, size));
    return chunks;
  };
  switch (chunking) {
    case Chunking::Whole:
      return {response};
    case Chunking::HeadThenBody:
      return {response.substr(0, body), response.substr(body)};
    case Chunking::HeadPlusTenThenRest:
      // With ten body bytes or fewer the second chunk would be empty or substr would throw.
      if (response.size() <= body + 10) return {response};
      return {response.substr(0, body + 10), response.substr(body + 10)};
    case Chunking::Pieces16K:
      return pieces(16384);
    case Chunking::Pieces1000:
      return pieces(1000);
  }
  return {};
}
