/*
 * Adds the filter to the host's list, or removes it, by asking two adapters in turn which host
 * version they find. An adapter's RegisterWebFilter runs only when the version it reports is its
 * own, 2000 or 2004. Both get the same text buffers, so these are filled before either adapter is
 * asked.
 */
#include "filter/registration/self_registration.h"

#include <cstdio>

#include "adapters/vanthigh/vanthigh.h"
#include "adapters/vantlow/vantlow.h"
#include "filter/core/version.h"

namespace {

constexpr size_t kTextSize = 1024;

}  // namespace

int32_t RegisterFilterWithHost(bool bInstall) {
  CVantlow vantlow;
  CVanthigh vanthigh;

  char szGuid[kTextSize];
  char szName[kTextSize];
  char szFilterRelativePath[kTextSize];
  char szDescription[kTextSize];
  char szVendor[kTextSize];
  char szVersion[kTextSize];
  // Each snprintf cuts its text at 1023 characters and still writes the terminating zero.
  std::snprintf(szGuid, sizeof szGuid, "%s", kFilterGuid);
  std::snprintf(szName, sizeof szName, "%s", kFilterDisplayName);
  std::snprintf(szFilterRelativePath, sizeof szFilterRelativePath, "%s", kFilterRelativePath);
  std::snprintf(szDescription, sizeof szDescription, "%s", kFilterDescription);
  std::snprintf(szVendor, sizeof szVendor, "%s", kFilterVendor);
  // The build number follows the version text directly, so any separator has to be part of that
  // text.
  std::snprintf(szVersion, sizeof szVersion, "%s%d", kFilterVersionText, kFilterBuildNumber);

  int32_t result = 1;
  bool bRegistered = false;
  if (vantlow.GetISAServerInformations() && vantlow.ISAVersion == 2000) {
    result = vantlow.RegisterWebFilter(bInstall, szGuid, szName, szFilterRelativePath,
                                       szDescription, szVendor, szVersion);
    bRegistered = true;
  }
  if (vanthigh.GetISAServerInformations() && vanthigh.ISAVersion == 2004) {
    result = vanthigh.RegisterWebFilter(bInstall, szGuid, szName, szFilterRelativePath,
                                        szDescription, szVendor, szVersion);
    bRegistered = true;
  }
  // With no host installed nothing was registered: that is a failure of
  // registering, while unregistering has nothing to do.
  if (!bRegistered) return bInstall ? 1 : 0;
  // Only a negative adapter result counts as a failure; zero and positive values both give 0.
  return result < 0 ? 1 : 0;
}
