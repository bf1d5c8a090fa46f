// Self-registration: adds the filter to the host's list of web filters, or takes
// it out, through whichever administration generation the host has installed.
#pragma once

#include <cstdint>

// The filter's own identity in the host's list; never changes between versions.
inline constexpr char kFilterGuid[] = "{D8371ADC-F81B-46B3-A276-9A2B3B211EF9}";
inline constexpr char kFilterDisplayName[] = "Virus filter for ISA Server";
inline constexpr char kFilterRelativePath[] = "Torvane.so";
inline constexpr char kFilterDescription[] = "Wrappes the virus stuff.";
inline constexpr char kFilterVendor[] = "Brindlecote";

// The body of DllRegisterServer (bInstall) and DllUnregisterServer: 0 when done,
// 1 when an adapter failed. Registering with no host installed is a failure (1):
// nothing was registered. Unregistering then has nothing to remove (0).
int32_t RegisterFilterWithHost(bool bInstall);
