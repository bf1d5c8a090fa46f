// CVanthigh: registers a web filter with the web proxy's administration objects of
// generation 2004, and detects that generation and its product texts.
#pragma once

#include <cstdint>

#define VANTHIGH_API __attribute__((visibility("default")))

class VANTHIGH_API CVanthigh {
 public:
  CVanthigh();
  ~CVanthigh();
  CVanthigh& operator=(const CVanthigh& other);

  // True when generation 2004 was found and the product texts were read.
  bool GetISAServerInformations();
  // Adds the filter (bInstall) or removes it by szGuid, then saves; 0 on success
  // (also when it was already there, or not there), a negative result otherwise.
  int32_t RegisterWebFilter(bool bInstall, const char* szGuid, const char* szName,
                            const char* szFilterRelativePath, const char* szDescription,
                            const char* szVendor, const char* szVersion);
  // As RegisterWebFilter, adding the filter for both directions.
  int32_t RegisterWebFilterBothDirections(bool bInstall, const char* szGuid, const char* szName,
                                          const char* szFilterRelativePath,
                                          const char* szDescription, const char* szVendor,
                                          const char* szVersion);

  int32_t ISAVersion;
  char ISAProductName[1024];
  char ISAProductDescription[1024];
  char ISAProductVersion[1024];
  char ISAProductID[1024];
};

VANTHIGH_API int fnVanthigh();
