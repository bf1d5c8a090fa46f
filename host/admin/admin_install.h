// Installing the web proxy's administration classes: generation 2000 is the class
// {E205C653-0426-11D2-9A4D-0060081E9D26}, generation 2004 the ProgID "FPC.Root"
// with a class of the host's own. Both are served by the administration server
// module in the host's installation folder, and may be installed side by side.
#pragma once

#include <string>

#include "platform/com_types.h"

namespace admin {

inline constexpr int kGeneration2000 = 2000;
inline constexpr int kGeneration2004 = 2004;

// The host's own class behind the ProgID of generation 2004.
inline constexpr CLSID CLSID_Root2004 = {
    0x6BC3C844, 0x0278, 0x4D79, {0xAE, 0x70, 0x7A, 0x2D, 0x6C, 0x6A, 0x08, 0x5C}};

// File name of the administration server module.
inline constexpr char kAdminModuleName[] = "libwebproxyadmin.so";

bool IsKnownGeneration(int iGeneration);

// Registers the generation's class, served by kAdminModuleName in szInstallDir, and
// its product texts, in one write. 0, ERROR_INVALID_PARAMETER for an unknown
// generation, ERROR_MOD_NOT_FOUND when the module is not in the folder, or the
// store's error code.
long InstallAdministration(int iGeneration, const std::string& szInstallDir);
// Removes the generation's class and product texts; the web filter list stays.
// 0, ERROR_FILE_NOT_FOUND when the generation was not installed, or the store's
// error code.
long UninstallAdministration(int iGeneration);
// Whether the generation's class is registered.
bool IsAdministrationInstalled(int iGeneration);

}  // namespace admin
