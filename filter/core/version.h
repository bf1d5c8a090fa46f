// The filter's version: the text and the build number that make "1.94.0.711".
#pragma once

inline constexpr const char kFilterVersionText[] = "1.94.0.";
inline constexpr int kFilterBuildNumber = 711;
