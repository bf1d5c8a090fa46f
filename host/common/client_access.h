// Who may use the proxy: address ranges in CIDR notation ("127.0.0.0/8",
// "::1/128", a bare address for itself alone), matched against a client's address.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct AddressRange {
  bool bIpv6 = false;
  std::array<uint8_t, 16> bytes{};
  unsigned uPrefix = 0;  // the leading bits that must match
};

// False for text that is no address range.
bool ParseAddressRange(std::string_view text, AddressRange& range);
// The same, appending the range to ranges (an --allow option).
bool AddAddressRange(std::string_view text, std::vector<AddressRange>& ranges);

// Whether the address (as text: "127.0.0.1", "::1") lies in any of the ranges.
bool AddressAllowed(const std::vector<AddressRange>& ranges, std::string_view address);

// The ranges allowed when none are configured: the loopback addresses.
std::vector<AddressRange> LoopbackRanges();

// Whether a listening address only takes connections from this machine.
bool IsLoopbackHost(const std::string& szHost);
// Logs a warning when it is not: only the clients --allow names are served there.
void WarnIfReachable(const std::string& szHost, const std::string& szBound);
