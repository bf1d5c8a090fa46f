// The web proxy's administration store in the registry: the product texts of each
// installed administration generation and the one list of web filters that both
// generations share, in the order in which the filters were added.
//
//   HKLM\SOFTWARE\WebProxy\Administration\<generation>   product texts
//   HKLM\SOFTWARE\WebProxy\Administration\WebFilters\{GUID}   one web filter
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace admin {

inline constexpr char kAdministrationKey[] = "SOFTWARE\\WebProxy\\Administration";
inline constexpr char kWebFiltersKey[] = "SOFTWARE\\WebProxy\\Administration\\WebFilters";

// Product text names.
inline constexpr char kProductName[] = "ProductName";
inline constexpr char kProductDescription[] = "ProductDescription";
inline constexpr char kProductVersion[] = "ProductVersion";
inline constexpr char kProductID[] = "ProductID";

// One registered web filter as the store keeps it.
struct WebFilterRecord {
  std::string szGuid;  // upper-case registry text form with braces
  std::string szName;
  std::string szRelativePath;  // relative to the host's installation folder
  std::string szDescription;
  std::string szVendor;
  std::string szVersion;
  uint32_t dwPriority = 0;
  uint32_t dwDirection = 0;
};

// The key of a generation's product texts ("...\\Administration\\2004").
std::string GenerationKey(int iGeneration);
// One product text of a generation; nothing when it is not stored.
std::optional<std::string> ReadProductText(int iGeneration, const char* szName);

// The registered filters in store order.
std::vector<WebFilterRecord> ReadWebFilters();
// Writes the filters given and removes those named (by GUID) in one locked write;
// 0 or the store's Windows error code. A removed GUID that is not stored is no error.
long WriteWebFilters(const std::vector<WebFilterRecord>& written,
                     const std::vector<std::string>& removedGuids);

// The canonical form of a GUID text (upper case, braces); nothing when it is none.
std::optional<std::string> CanonicalGuid(const std::string& szGuid);

}  // namespace admin
