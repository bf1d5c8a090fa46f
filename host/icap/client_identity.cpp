/*
 * Takes what the ICAP head says of the HTTP client and turns anything missing or unfit into an
 * empty string, so that a caller has one case to test.
 */
#include "host/icap/client_identity.h"

#include <arpa/inet.h>

std::string ClientAddressFrom(const HeaderFields& fields) {
  const HeaderField* pField = FindField(fields, "X-Client-IP");
  if (pField == nullptr) return "";
  char szText[INET6_ADDRSTRLEN] = "";
  unsigned char address[sizeof(in6_addr)];
  if (inet_pton(AF_INET, pField->szValue.c_str(), address) == 1)
    return inet_ntop(AF_INET, address, szText, sizeof szText) != nullptr ? szText : "";
  // inet_ntop writes the parsed bytes anew, so different spellings of one IPv6 address come out
  // alike.
  if (inet_pton(AF_INET6, pField->szValue.c_str(), address) == 1)
    return inet_ntop(AF_INET6, address, szText, sizeof szText) != nullptr ? szText : "";
  return "";
}

std::string ClientUserFrom(const HeaderFields& fields) {
  constexpr size_t kMaxUser = 512;
  const HeaderField* pField = FindField(fields, "X-Client-Username");
  if (pField == nullptr || pField->szValue.size() > kMaxUser) return "";
  // As unsigned char, bytes from 128 up pass both tests, so UTF-8 names are kept.
  for (unsigned char c : pField->szValue) {
    if (c < 32 || c == 127) return "";
  }
  return pField->szValue;
}
