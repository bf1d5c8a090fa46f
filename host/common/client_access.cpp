/*
 * Matches client addresses against lists of address ranges. Range texts and client addresses go
 * through one parser into a family flag and 16 bytes, which are then compared by prefix bits. Text
 * that does not parse matches nothing. The same matching, run against the loopback ranges, decides
 * whether a listening host gets the warning.
 */
#include "host/common/client_access.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstdlib>
#include <cstring>

#include "host/common/host_log.h"

namespace {

// An address in text to its bytes; IPv4-mapped IPv6 addresses count as IPv4.
bool ParseAddress(std::string_view text, bool& bIpv6, std::array<uint8_t, 16>& bytes) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string sz(text);
  bytes = {};
  in_addr v4{};
  if (inet_pton(AF_INET, sz.c_str(), &v4) == 1) {
    bIpv6 = false;
    memcpy(bytes.data(), &v4, 4);
    return true;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, sz.c_str(), &v6) != 1) return false;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (memcmp(v6.s6_addr, kMapped, sizeof kMapped) == 0) {
    bIpv6 = false;
    memcpy(bytes.data(), v6.s6_addr + 12, 4);
    return true;
  }
  bIpv6 = true;
  memcpy(bytes.data(), v6.s6_addr, 16);
  return true;
}

bool InRange(const AddressRange& range, bool bIpv6, const std::array<uint8_t, 16>& bytes) {
  if (range.bIpv6 != bIpv6) return false;
  // Whole bytes first, then the leftover bits: a /20 compares two bytes, then the top four bits of
  // the third under mask 0xf0.
  unsigned uFull = range.uPrefix / 8;
  if (memcmp(range.bytes.data(), bytes.data(), uFull) != 0) return false;
  unsigned uRest = range.uPrefix % 8;
  // Also keeps a /128 from reading byte 16, past the array's end.
  if (uRest == 0) return true;
  auto mask = static_cast<uint8_t>(0xff << (8 - uRest));
  return (range.bytes[uFull] & mask) == (bytes[uFull] & mask);
}

}  // namespace

bool ParseAddressRange(std::string_view text, AddressRange& range) {
  size_t slash = text.find('/');
  if (!ParseAddress(text.substr(0, slash), range.bIpv6, range.bytes)) return false;
  unsigned uMax = range.bIpv6 ? 128 : 32;
  range.uPrefix = uMax;
  if (slash == std::string_view::npos) return true;
  std::string_view prefix = text.substr(slash + 1);
  // Three digits at most, so atoi cannot overflow; signs and spaces are refused too.
  if (prefix.empty() || prefix.size() > 3 ||
      prefix.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  range.uPrefix = static_cast<unsigned>(atoi(std::string(prefix).c_str()));
  return range.uPrefix <= uMax;
}

bool AddAddressRange(std::string_view text, std::vector<AddressRange>& ranges) {
  AddressRange range;
  if (!ParseAddressRange(text, range)) return false;
  ranges.push_back(range);
  return true;
}

// An empty list allows no address.
bool AddressAllowed(const std::vector<AddressRange>& ranges, std::string_view address) {
  bool bIpv6 = false;
  std::array<uint8_t, 16> bytes{};
  if (!ParseAddress(address, bIpv6, bytes)) return false;
  for (const AddressRange& range : ranges) {
    if (InRange(range, bIpv6, bytes)) return true;
  }
  return false;
}

std::vector<AddressRange> LoopbackRanges() {
  std::vector<AddressRange> ranges(2);
  ParseAddressRange("127.0.0.0/8", ranges[0]);
  ParseAddressRange("::1/128", ranges[1]);
  return ranges;
}

bool IsLoopbackHost(const std::string& szHost) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* pList = nullptr;
  if (getaddrinfo(szHost.c_str(), nullptr, &hints, &pList) != 0) return false;
  // One address outside the loopback ranges is enough to make the whole host count as reachable.
  bool bLoopback = pList != nullptr;
  std::vector<AddressRange> loopback = LoopbackRanges();
  for (addrinfo* p = pList; p != nullptr; p = p->ai_next) {
    char szText[INET6_ADDRSTRLEN] = "";
    const void* pAddr =
        p->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr)
            : static_cast<const void*>(
                  &reinterpret_cast<const sockaddr_in6*>(p->ai_addr)->sin6_addr);
    inet_ntop(p->ai_family, pAddr, szText, sizeof szText);
    if (!AddressAllowed(loopback, szText)) bLoopback = false;
  }
  freeaddrinfo(pList);
  return bLoopback;
}

void WarnIfReachable(const std::string& szHost, const std::string& szBound) {
  if (!IsLoopbackHost(szHost))
    HostLog(
        "warning: listening on %s, an address other machines can reach; it serves only "
        "the clients that --allow names (without --allow: none but this machine)",
        szBound.c_str());
}
