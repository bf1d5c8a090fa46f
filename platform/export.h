// Symbols of libplatform.so that other modules and programs link against.
#pragma once

#define PLATFORM_API __attribute__((visibility("default")))
