// The filter's version, "1.94.0." and the build number 711, as the build takes it from
// the project's version.
#pragma once

#if !defined(TORVANE_VERSION_TEXT) || !defined(TORVANE_BUILD_NUMBER)
#error "TORVANE_VERSION_TEXT and TORVANE_BUILD_NUMBER must give the version (set by the build)"
#endif

inline constexpr const char kFilterVersionText[] = TORVANE_VERSION_TEXT;
inline constexpr int kFilterBuildNumber = TORVANE_BUILD_NUMBER;
